#pragma once
// The days a stay is charged for: bed-days and nursing days counted from its history of beds, or
// day care for a short stay, each posted once on the stay's running bill.

#include <cstdint>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"
#include "modules/billing/billing.hpp"

namespace sv::service {

// One counted day: its key ("YYYY-MM-DD", or "YYYY-MM-DD HH:MM" for a 24-hour period) and the
// moment whose bed it is charged at.
struct DayCount {
  std::string key;
  Time at;
  // The words of the day on a bill line: "night of 14 Jan", "day from 14 Jan, 10:30 AM".
  std::string label() const;
};

// How a stay is counted up to a moment.
struct DayRules {
  bool fullDays = false;  // whole 24-hour periods from the admission, else local midnights
  std::int64_t dayCareHours = 6;
  bool dayCareItem = false;  // a day-care charge is set
};

struct Counted {
  std::vector<DayCount> days;
  bool dayCare = false;  // a short stay charged as day care instead of any day
};

// The days of a stay admitted at `admitted` up to `upTo`; `final` at the stay's end adds the
// short-stay rules.
Counted countDays(Time admitted, Time upTo, bool final, const DayRules& rules);

// The bodies of a doctor's visit, ward charges, a stay package and an estimate.
struct VisitInput {
  std::int64_t doctorId = 0;
};
BOOST_DESCRIBE_STRUCT(VisitInput, (), (doctorId))

struct ChargesInput {
  std::vector<LineRequest> lines;
};
BOOST_DESCRIBE_STRUCT(ChargesInput, (), (lines))

struct PackageInput {
  std::int64_t packageId = 0;
};
BOOST_DESCRIBE_STRUCT(PackageInput, (), (packageId))

struct EstimateInput {
  Paise estimatePaise;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(EstimateInput, (), (estimatePaise, note))

// The rows the stay-charge statements read.
struct ChargeStay {
  std::string admittedAt;
  std::int64_t patientId = 0;
  std::int64_t visitId = 0;
  std::int64_t admittedBy = 0;
};
BOOST_DESCRIBE_STRUCT(ChargeStay, (), (admittedAt, patientId, visitId, admittedBy))

struct BedCharges {
  std::int64_t bedItemId = 0;
  std::int64_t nursingItemId = 0;
  std::string kind;
  bool intensiveCare = false;
  std::int64_t bedRatePaise = 0;
};
BOOST_DESCRIBE_STRUCT(BedCharges, (), (bedItemId, nursingItemId, kind, intensiveCare, bedRatePaise))

struct VisitDoctor {
  std::string name;
  Paise ipVisitPaise;
};
BOOST_DESCRIBE_STRUCT(VisitDoctor, (), (name, ipVisitPaise))

struct ChargeItemCheck {
  std::string category;
  bool active = false;
};
BOOST_DESCRIBE_STRUCT(ChargeItemCheck, (), (category, active))

}  // namespace sv::service
