#pragma once
// The clinic database fixture with the roles service over it and the test's clock, and small
// helpers to make people and roles and read what the service wrote.

#include <memory>
#include <string>
#include <vector>

#include "modules/identity/roles.hpp"
#include "support/clinic_db.hpp"

namespace sv::service::testing {

using sv::test::refusal;

class RolesDB : public sv::test::ClinicDB {
 protected:
  void SetUp() override {
    ClinicDB::SetUp();
    roles = std::make_unique<Roles>(*db, clock);
  }
  void TearDown() override {
    roles.reset();
    ClinicDB::TearDown();
  }

  Staff staff(std::int64_t id) {
    Staff s;
    s.id = id;
    return s;
  }
  std::int64_t readyMade(const std::string& key) {
    std::int64_t id = 0;
    db->QueryRow(ctx, "SELECT id FROM roles WHERE key = ?", key).scan(id);
    return id;
  }
  // A clinic role made straight in the tables, without the service's log line.
  std::int64_t clinicRole(const std::string& name, const std::vector<std::string>& keys, const std::string& base = "nurse") {
    auto id = db->InsertID(ctx, "INSERT INTO roles (base, name) VALUES (?, ?)", base, name);
    for (const auto& k : keys) {
      auto colon = k.find(':');
      db->Exec(ctx, "INSERT INTO role_permissions (role_id, permission, scope) VALUES (?, ?, ?)", id,
               k.substr(0, colon), colon == std::string::npos ? std::string("all") : k.substr(colon + 1));
    }
    return id;
  }
  // Holdings written straight, as a migration or an earlier day would have left them.
  void hold(std::int64_t staffId, std::int64_t roleId, int position = 0, const std::string& until = "") {
    db->Exec(ctx, "INSERT INTO staff_roles (staff_id, role_id, position, until) VALUES (?, ?, ?, ?)", staffId, roleId,
             position, until);
  }
  // The log's summaries, oldest first.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto rows = db->Query(ctx, "SELECT summary FROM role_changes ORDER BY id"); rows.next();)
      out.push_back(rows.get<std::string>(0));
    return out;
  }
  void clearLog() { db->Exec(ctx, "DELETE FROM role_changes"); }

  // 14:00 in Kolkata on 5 March 2025.
  sv::test::FakeClock clock{"2025-03-05 08:30:00"};
  std::unique_ptr<Roles> roles;
};

}  // namespace sv::service::testing
