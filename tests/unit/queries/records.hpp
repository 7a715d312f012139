#pragma once
// The records of the fixture's named statements.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"

namespace sv::service {

struct FixtureStaff {
  std::int64_t id = 0;
  std::string name;
  std::string role;
};
BOOST_DESCRIBE_STRUCT(FixtureStaff, (), (id, name, role))

// Members in another order than the columns, of every kind a record holds.
struct FixtureKinds {
  std::int64_t id = 0;
  std::string fullName;
  std::optional<std::string> phone = "unset";
  Paise feePaise;
  bool active = false;
  Omit<std::string> note;
  std::optional<Time> seenAt;
  Optional<std::string> doctor;
};
BOOST_DESCRIBE_STRUCT(FixtureKinds, (), (id, fullName, phone, feePaise, active, note, seenAt, doctor))

}  // namespace sv::service
