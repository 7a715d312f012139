#pragma once
// Doctors' rounds and second opinions on a stay: how the patient is and the plan, signed and timed
// by the member who wrote it. The orders of a round are made where they belong (the medicine
// chart, the stay's bill, the observation chart, the visit charge) and named in the round, a line
// each. A round is written once and never changed.
//
// Every check of a round comes before its first write, so a refused round changes nothing. The
// orders are then carried out one after the other, each committed by the operation that owns it
// with its own stay event; a failure there (a database fault) leaves the orders before it in place
// and writes no round.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "modules/inpatient/medchart.hpp"

namespace sv {
class Ctx;
struct Staff;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

class Admissions;
class Charts;

inline const ErrorKind ErrRoundKind{"a round is the stay's doctor's, or a second opinion"};
inline const ErrorKind ErrRoundEmpty{"write how the patient is, or the plan"};
inline const ErrorKind ErrRoundTest{"a test from the round is a lab test, a scan or a procedure on the rate card"};

// One round as read.
struct Round {
  std::int64_t id = 0;
  std::string kind;
  std::string findings;
  std::string plan;
  std::vector<std::string> orders;
  std::string doctor;  // empty when the writer is not on record
  std::string at;      // RFC 3339, local; empty when the stored time does not read
};
BOOST_DESCRIBE_STRUCT(Round, (), (id, kind, findings, plan, orders, doctor, at))

// A round to write.
struct NewRound {
  std::string kind;  // empty is "round"
  std::string findings;
  std::string plan;
  std::vector<std::int64_t> stop;  // medicine orders of the stay
  std::vector<NewMedOrder> start;
  std::vector<std::int64_t> tests;         // rate-card items
  std::optional<std::int64_t> vitalsEvery;  // hours; 0 as the score says; none leaves it alone
  bool chargeVisit = false;
};
BOOST_DESCRIBE_STRUCT(NewRound, (), (kind, findings, plan, stop, start, tests, vitalsEvery, chargeVisit))

class Rounds {
 public:
  Rounds(store::DB& db, const Admissions& admissions, const MedCharts& medCharts, const Charts& charts,
         const Clock& clock = systemClock)
      : db_(&db), admissions_(&admissions), medCharts_(&medCharts), charts_(&charts), clock_(&clock) {}

  // Newest first; two of one second by id, newest first.
  std::vector<Round> List(const Ctx& ctx, std::int64_t stayId) const;
  // The round written, `by` acting in every order it makes.
  Round Save(const Ctx& ctx, std::int64_t stayId, NewRound in, const Staff& by) const;

 private:
  store::DB* db_;
  const Admissions* admissions_;
  const MedCharts* medCharts_;
  const Charts* charts_;
  const Clock* clock_;
};

}  // namespace sv::service
