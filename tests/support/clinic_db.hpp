#pragma once
// The unit fixture for work on a clinic's database: a migrated clinic-edition database in a
// folder of its own (Kolkata time), a clock the test moves and hands to the code it builds, and
// small helpers to make staff rows, read back what was written and look at what was thrown.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "store/db.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support/in_kolkata.hpp"

namespace sv::test {

// A UTC moment from its stored text.
inline Time at(std::string_view text) { return *ParseSQLTime(text); }

// 10:00 in Kolkata on a day of the month.
inline Time inMonth(const char* day) { return at(std::string(day) + " 04:30:00"); }

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time t) : t_(t) {}
  explicit FakeClock(std::string_view utc) : t_(at(utc)) {}
  Time now() const override {
    std::lock_guard lock(mu_);
    return t_;
  }
  void set(Time t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }
  template <typename D>
  void advance(D d) {
    std::lock_guard lock(mu_);
    t_ += d;
  }
  void days(int n) { advance(std::chrono::hours(24 * n)); }

 private:
  mutable std::mutex mu_;
  Time t_;
};

class ClinicDB : public InKolkata {
 protected:
  void SetUp() override {
    InKolkata::SetUp();
    std::string tmpl = (std::filesystem::temp_directory_path() / "sv-clinic-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir = tmpl;
    db = store::sqlite::Open(ctx, (dir / "sorvantile.db").string());
    store::sqlite::Migrate(ctx, *db);
  }
  void TearDown() override {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    InKolkata::TearDown();
  }

  // A staff row; `pinHash` defaults to a hash that no PIN matches, to skip bcrypt.
  std::int64_t addStaff(const std::string& name, const std::string& role, const std::string& pinHash = "x",
                        bool active = true) {
    return db->InsertID(ctx, "INSERT INTO staff (name, role, pin_hash, active) VALUES (?, ?, ?, ?)", name, role,
                        pinHash, active);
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

  Ctx ctx;
  std::filesystem::path dir;
  std::unique_ptr<store::DB> db;
};

// The text of what `fn` throws, and whether it is of `kind`; fails the test when nothing is thrown.
template <typename F>
std::pair<bool, std::string> thrown(F&& fn, const ErrorKind& kind) {
  try {
    fn();
  } catch (const std::exception& e) {
    return {is(e, kind), e.what()};
  }
  ADD_FAILURE() << "nothing was thrown";
  return {false, ""};
}

// The text of what `fn` throws; fails the test when it throws nothing or, when `kind` is given, an
// error of another kind.
template <typename F>
std::string refusal(F&& fn, const ErrorKind* kind = nullptr) {
  static const ErrorKind none{""};
  auto [matches, text] = thrown(std::forward<F>(fn), kind ? *kind : none);
  if (kind) {
    EXPECT_TRUE(matches) << text;
  }
  return text;
}

}  // namespace sv::test
