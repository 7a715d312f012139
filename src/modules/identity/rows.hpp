#pragma once
// The rows the identity statements of queries.sql are read into, where they differ from the
// records the services answer.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"

namespace sv::service {

// A holding with its role id, or (role id 0) a person never given roles with the staff column
// naming the role's key.
struct RoleHolder {
  std::int64_t roleId = 0;
  std::string key;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(RoleHolder, (), (roleId, key, name))

struct RoleKeyName {
  std::optional<std::string> key;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(RoleKeyName, (), (key, name))

struct RoleChangeRow {
  std::string at, actor, summary, permission;
  std::optional<std::string> person;
};
BOOST_DESCRIBE_STRUCT(RoleChangeRow, (), (at, actor, summary, permission, person))

// A holding whose last day has passed.
struct RoleEnded {
  std::int64_t staffId = 0, roleId = 0;
  std::string person, role, until;
};
BOOST_DESCRIBE_STRUCT(RoleEnded, (), (staffId, roleId, person, role, until))

// A person's columns that a save writes: what is stored, and then what the save makes of it.
struct StaffColumns {
  std::string name, role, speciality, qualifications, councilRegNo, email;
  std::int64_t discountCapPercent = 0;
  bool canApproveDiscount = false, active = true, practises = false;
  std::int64_t appointmentMinutes = 0;
  bool reportsRadiology = false, pcpndtListed = false, signsLabReports = false;
};
BOOST_DESCRIBE_STRUCT(StaffColumns, (),
                      (name, role, speciality, qualifications, councilRegNo, email, discountCapPercent,
                       canApproveDiscount, active, practises, appointmentMinutes, reportsRadiology, pcpndtListed,
                       signsLabReports))

struct StaffListRow {
  std::int64_t id = 0;
  std::string name, role, speciality, qualifications, councilRegNo;
  std::int64_t discountCapPercent = 0;
  bool canApproveDiscount = false, active = false, practises = false;
  std::int64_t sessions = 0;
  std::string email, passwordHash;
  std::int64_t appointmentMinutes = 0;
  bool reportsRadiology = false, pcpndtListed = false, signsLabReports = false;
  std::int64_t ipVisitPaise = 0;
};
BOOST_DESCRIBE_STRUCT(StaffListRow, (),
                      (id, name, role, speciality, qualifications, councilRegNo, discountCapPercent,
                       canApproveDiscount, active, practises, sessions, email, passwordHash, appointmentMinutes,
                       reportsRadiology, pcpndtListed, signsLabReports, ipVisitPaise))

}  // namespace sv::service
