#pragma once
// Prescription templates: a doctor's named fillings of the consultation form (diagnosis, advice,
// drug lines, tests to order from the rate card, tests advised outside). Applying one only fills
// the form in the web client; nothing is saved on the visit.
//
// Every template is its owner's. A shared one is offered to everyone at the doctor's desk, who may
// use it or copy it into one of their own, but only its owner changes, stars or deletes it, so
// nobody's template changes under them.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "domain/records.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

inline const ErrorKind ErrTemplateName{"a template needs a name"};
inline const ErrorKind ErrTemplateEmpty{"a template needs at least one drug, test or line of advice"};
inline const ErrorKind ErrTemplateRetiredTest{"a test in that template is no longer on the rate card"};
inline const ErrorKind ErrTemplateNotMine{"that template is someone else's \u2014 copy it to change it"};
inline const ErrorKind ErrTemplateNameTaken{"you already have a template with that name"};

// A test or procedure the template orders from the rate card.
struct TemplateOrder {
  std::int64_t rateItemId = 0;
  std::int64_t qty = 0;
};
BOOST_DESCRIBE_STRUCT(TemplateOrder, (), (rateItemId, qty))

// A template in both directions; on save `used`, `mine` and `owner` are ignored.
struct RxTemplate {
  std::int64_t id = 0;
  std::string name;
  std::string diagnosis;
  std::string advice;
  std::vector<PrescriptionLine> prescription;
  std::vector<TemplateOrder> orders;
  std::vector<AdvisedLine> advised;
  bool starred = false;
  bool shared = false;
  std::int64_t used = 0;
  bool mine = false;
  std::string owner;  // '' when the owner's staff row is gone
};
BOOST_DESCRIBE_STRUCT(RxTemplate, (),
                      (id, name, diagnosis, advice, prescription, orders, advised, starred, shared, used, mine, owner))

class Templates {
 public:
  explicit Templates(store::DB& db);

  // The caller's own templates and the shared ones: own first, then starred, most used, by name.
  std::vector<RxTemplate> List(const Ctx& ctx, std::int64_t staffId) const;
  // Creates (id 0) or changes the caller's template; gives its id.
  std::int64_t Save(const Ctx& ctx, std::int64_t staffId, const RxTemplate& in) const;
  // Passes only for the template's owner: ErrNotFound when there is no such template, the
  // ownership conflict for another owner's.
  void mine(const Ctx& ctx, std::int64_t staffId, std::int64_t id) const;
  void Delete(const Ctx& ctx, std::int64_t staffId, std::int64_t id) const;
  void Star(const Ctx& ctx, std::int64_t staffId, std::int64_t id, bool on) const;
  // A template of the caller's own from one they can see, under the first free name of
  // "Name", "Name (2)", "Name (3)", ...; neither starred nor shared. Gives the new id.
  std::int64_t Copy(const Ctx& ctx, std::int64_t staffId, std::int64_t id) const;
  // Counts one use of a template the caller can see.
  void Used(const Ctx& ctx, std::int64_t staffId, std::int64_t id) const;

 private:
  store::DB* db_;
};

}  // namespace sv::service
