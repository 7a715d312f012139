#pragma once
// The rows the wards' named statements read (queries.sql), where no record of the services has
// exactly their columns.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"
#include "domain/money.hpp"

namespace sv::service {

// An id of 0 is stored as NULL.
inline std::optional<std::int64_t> orNull(std::int64_t id) {
  if (id == 0) return std::nullopt;
  return id;
}

struct WardRow {
  std::int64_t id = 0;
  std::string name;
  std::string kind;
  std::string bedsFor;
  std::int64_t bedItemId = 0;
  std::int64_t nursingItemId = 0;
  Paise bedRatePaise;
  Paise nursingRatePaise;
  bool intensiveCare = false;
  Paise depositPaise;
  std::int64_t inChargeId = 0;
  std::string inCharge;
};
BOOST_DESCRIBE_STRUCT(WardRow, (),
                      (id, name, kind, bedsFor, bedItemId, nursingItemId, bedRatePaise, nursingRatePaise,
                       intensiveCare, depositPaise, inChargeId, inCharge))

struct BedRow {
  std::int64_t id = 0;
  std::int64_t wardId = 0;
  std::string label;
  std::string outReason;
  std::string outUntil;
};
BOOST_DESCRIBE_STRUCT(BedRow, (), (id, wardId, label, outReason, outUntil))

struct StoredBed {
  std::int64_t id = 0;
  std::string label;
  bool used = false;  // named by a stay, a stay's bed history or a bed request
};
BOOST_DESCRIBE_STRUCT(StoredBed, (), (id, label, used))

// What a bed's state follows from.
struct BedFacts {
  std::string outReason;
  std::string outUntil;
  bool cleaning = false;
  bool wardClosed = false;
  bool occupied = false;
};
BOOST_DESCRIBE_STRUCT(BedFacts, (), (outReason, outUntil, cleaning, wardClosed, occupied))

struct StayRow {
  std::int64_t admissionId = 0;
  std::int64_t visitId = 0;
};
BOOST_DESCRIBE_STRUCT(StayRow, (), (admissionId, visitId))

struct StayHeadRow {
  std::int64_t patientId = 0;
  std::int64_t visitId = 0;
  std::string number;
  bool open = false;
};
BOOST_DESCRIBE_STRUCT(StayHeadRow, (), (patientId, visitId, number, open))

struct OpenStayRow {
  std::int64_t admissionId = 0;
  std::string number;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string bed;
  std::string allergies;
};
BOOST_DESCRIBE_STRUCT(OpenStayRow, (), (admissionId, number, patientId, patientName, bed, allergies))

}  // namespace sv::service
