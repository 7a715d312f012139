#pragma once
// The heading every stay document carries at the top of its JSON: who the patient is, where they
// lie and under whom, and when and from where they came in.

#include <cstdint>
#include <string>

#include "core/record.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

struct StayHeading {
  std::string number;
  std::string patientName;
  std::string patientCode;
  std::string ageSex;
  std::string bed;         // "M1, General Men"; empty without a bed
  std::string consultant;  // empty when none
  std::string admittedAt;  // RFC 3339, local; empty when the stored time does not read
  std::string fromKind;
};
BOOST_DESCRIBE_STRUCT(StayHeading, (),
                      (number, patientName, patientCode, ageSex, bed, consultant, admittedAt, fromKind))

// ErrNotFound for an unknown stay; any other failure as "reading the stay: <cause>".
StayHeading stayHeading(const Ctx& ctx, store::DB& db, std::int64_t stayId);

}  // namespace sv::service
