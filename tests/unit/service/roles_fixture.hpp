#pragma once
// A migrated clinic database in a folder of its own, a clock the test moves, the roles service
// over both, and small helpers to make people and read what the service wrote.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "service/roles.hpp"
#include "store/db.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support/in_kolkata.hpp"

namespace sv::service::testing {

class MovingClock final : public Clock {
 public:
  explicit MovingClock(std::string_view utc) : t_(*ParseSQLTime(utc)) {}
  Time now() const override {
    std::lock_guard lock(mu_);
    return t_;
  }
  void days(int n) {
    std::lock_guard lock(mu_);
    t_ += std::chrono::hours(24 * n);
  }

 private:
  mutable std::mutex mu_;
  Time t_;
};

// Runs fn and gives the text of what it threw; fails the test when it throws nothing or an error
// of another kind than `kind` (when given).
template <typename F>
std::string refusal(F&& fn, const ErrorKind* kind = nullptr) {
  try {
    fn();
  } catch (const std::exception& e) {
    if (kind) {
      EXPECT_TRUE(is(e, *kind)) << e.what();
    }
    return e.what();
  }
  ADD_FAILURE() << "nothing was thrown";
  return "";
}

class RolesDB : public sv::test::InKolkata {
 protected:
  // 14:00 in Kolkata on 5 March 2025.
  RolesDB() : clock("2025-03-05 08:30:00") {}

  void SetUp() override {
    InKolkata::SetUp();
    std::string tmpl = (std::filesystem::temp_directory_path() / "sv-roles-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir = tmpl;
    db = store::sqlite::Open(ctx, (dir / "sorvantile.db").string());
    store::sqlite::Migrate(ctx, *db);
    roles = std::make_unique<Roles>(*db, clock);
  }
  void TearDown() override {
    roles.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    InKolkata::TearDown();
  }

  std::int64_t addStaff(const std::string& name, const std::string& role, bool active = true) {
    return db->InsertID(ctx, nullptr, "INSERT INTO staff (name, role, pin_hash, active) VALUES (?, ?, 'x', ?)", name,
                        role, active);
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
    auto id = db->InsertID(ctx, nullptr, "INSERT INTO roles (base, name) VALUES (?, ?)", base, name);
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
  std::int64_t count(const std::string& sql) {
    std::int64_t n = -1;
    db->QueryRow(ctx, sql).scan(n);
    return n;
  }
  std::string text(const std::string& sql) {
    std::string s;
    db->QueryRow(ctx, sql).scan(s);
    return s;
  }
  // The log's summaries, oldest first.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto rows = db->Query(ctx, "SELECT summary FROM role_changes ORDER BY id"); rows.next();)
      out.push_back(rows.get<std::string>(0));
    return out;
  }
  void clearLog() { db->Exec(ctx, "DELETE FROM role_changes"); }

  Ctx ctx;
  MovingClock clock;
  std::filesystem::path dir;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<Roles> roles;
};

}  // namespace sv::service::testing
