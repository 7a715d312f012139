#pragma once
// Saved prescriptions: the page handed to the patient, drawn by the server on the day's letterhead
// and kept as a numbered PDF of the visit (1, 2, 3 ... in the order saved) in the uploads folder.
// The database keeps where each copy is, its size and its SHA-256; copies are only ever added.

#include <cstdint>
#include <string>

#include "core/record.hpp"
#include "pdf/sheet.hpp"
#include "modules/documents/uploads.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

class Branding;
class Printing;

// What a saved copy shows besides the drug lines and the advice.
struct RxPrint {
  std::int64_t letterheadId = 0;  // 0: the letterhead for prescriptions
  bool diagnosis = false;
  bool vitals = false;
  bool tests = false;    // the investigations done here
  bool outside = false;  // the tests advised outside
};
BOOST_DESCRIBE_STRUCT(RxPrint, (), (letterheadId, diagnosis, vitals, tests, outside))

class RxCopies {
 public:
  RxCopies(store::DB& db, std::string folder, const Branding& branding, const Printing& printing)
      : db_(&db), folder_(std::move(folder)), branding_(&branding), printing_(&printing) {}

  struct Drawn {
    pdf::Doc doc;
    std::int64_t patientId = 0;
  };
  // The visit's prescription drawn as it would be saved.
  Drawn PDF(const Ctx& ctx, std::int64_t visitId, const RxPrint& options) const;

  struct Saved {
    Attached attached;
    std::int64_t patientId = 0;
  };
  // Draws, stores and records one more copy; `staffId` 0 when nobody is known.
  Saved Save(const Ctx& ctx, std::int64_t visitId, const RxPrint& options, std::int64_t staffId) const;

  // The copy of that number, the latest for 0; ErrNotFound when there is none or its file is gone.
  Opened Open(const Ctx& ctx, std::int64_t visitId, std::int64_t number) const;

  // ErrNotFound for an unknown visit.
  std::int64_t PatientOfVisit(const Ctx& ctx, std::int64_t visitId) const;

 private:
  store::DB* db_;
  std::string folder_;
  const Branding* branding_;
  const Printing* printing_;
};

}  // namespace sv::service
