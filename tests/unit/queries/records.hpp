#pragma once
// The records of the fixture's named statements.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"

namespace sv::service {

// Records that share columns share a described base.
struct FixturePerson {
  std::int64_t id = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(FixturePerson, (), (id, name))

struct FixtureStaff : FixturePerson {
  std::string role;
};
BOOST_DESCRIBE_STRUCT(FixtureStaff, (FixturePerson), (role))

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
