#pragma once
// The owner's analytics: what the clinic's own records say about a period. So far where new
// patients came from.

#include <cstdint>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "core/time.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

// The new patients of one way of coming (a came-through value with its referrer's name and town).
struct ReferralSource {
  std::string kind;   // the came-through value; "" is not asked
  std::string label;  // the referrer's name, else the kind's label
  Omit<std::string> place;
  std::int64_t new_ = 0;
  std::int64_t visits = 0;    // all their visits, whatever the day
  std::int64_t cameBack = 0;  // came again within 90 days of the first visit
};
BOOST_DESCRIBE_STRUCT(ReferralSource, (), (kind, label, place, new_, visits, cameBack))

// Consultations in which a doctor here sent the patient on to a colleague.
struct InternalReferral {
  std::string from;
  std::string to;  // the colleague's name, " · " and speciality when there is one
  std::int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(InternalReferral, (), (from, to, count))

// One new patient of a period as the report reads them: how they came, their first and next
// visit's days ("" when there is no next) and all their visits.
struct NewPatientRow {
  std::string cameThrough;
  std::string referrer;
  std::string place;
  std::string firstDay;
  std::string nextDay;
  std::int64_t visits = 0;
};
BOOST_DESCRIBE_STRUCT(NewPatientRow, (), (cameThrough, referrer, place, firstDay, nextDay, visits))

struct ReferralReport {
  std::int64_t new_ = 0;
  std::vector<ReferralSource> sources;  // most new patients first
  std::vector<InternalReferral> internal;
};
BOOST_DESCRIBE_STRUCT(ReferralReport, (), (new_, sources, internal))

class Analytics {
 public:
  explicit Analytics(store::DB& db);

  // The patients whose first visit falls on a local day from that of `from` up to, not
  // including, that of `to`, by how they came; and the referrals between the clinic's doctors
  // made from `from` up to, not including, `to`.
  ReferralReport Referrals(const Ctx& ctx, Time from, Time to) const;

 private:
  store::DB* db_;
};

}  // namespace sv::service
