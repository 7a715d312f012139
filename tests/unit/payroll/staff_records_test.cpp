/*
 * Checks how days to a date are counted, how device numbers are normalised, and how StaffRecords
 * stores employment and ends sign-in, the last against SQLite and Postgres alike. The database
 * fixture builds the service on the shared db and a fake clock, so a test moves time by setting
 * that clock before it calls the service. Saves go through Save and are checked by its returned
 * value or by querying the tables. Threaded tests take a context of their own from own() and
 * finish it with done().
 */
#include "modules/payroll/staff_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "domain/records.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::Backend;

class DaysLeftTest : public test::InKolkata {};

TEST_F(DaysLeftTest, CountsWholeDaysFromTheClinicsToday) {
  // 23:50 in Kolkata on 10 March; the day is the clinic's, not UTC's.
  const Time now = *ParseSQLTime("2026-03-10T23:50:00+05:30");
  // Tomorrow counts as 1 though it starts ten minutes after now: dates are compared, not elapsed
  // hours. Past days are negative. An empty text, 30 February, an unpadded date and a word give no
  // value, which callers must tell apart from 0, "today".
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"2026-03-10", 0}, {"2026-03-11", 1},           {"2026-03-07", -3},          {"2027-03-10", 365},
      {"", std::nullopt}, {"2026-02-30", std::nullopt}, {"2026-3-7", std::nullopt}, {"soon", std::nullopt},
  };
  for (const auto& [day, left] : cases) EXPECT_EQ(daysLeft(day, now), left) << day;
}

TEST_F(DaysLeftTest, DeviceNumbersTakeTheDevicesForm) {
  // Outer spaces go first; then leading zeros go only when all that is left is digits, and "000"
  // keeps one zero. "A07" and "-7" are not plain digits, so they stay as sent.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"007", "7"}, {" 42 ", "42"}, {"000", "0"}, {"A07", "A07"}, {" 7b ", "7b"}, {"", ""}, {"-7", "-7"},
  };
  for (const auto& [sent, stored] : cases) EXPECT_EQ(normalUserNo(sent), stored) << sent;
}

class StaffRecordsTest : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    // A skip in the base SetUp returns only from that function, so it is asked about here before
    // db is used.
    if (IsSkipped()) return;
    records = std::make_unique<StaffRecords>(*db, (dir.empty() ? std::filesystem::temp_directory_path() : dir).string(),
                                             clock);
    by.id = staff;
  }
  void TearDown() override {
    // The service was built on *db, so it goes before the base class takes the database down.
    // After a skipped SetUp it is null and reset does nothing.
    records.reset();
    BothDatabases::TearDown();
  }
  std::int64_t person(const std::string& name) {
    if (GetParam() == Backend::SQLite)
      return db->InsertID(bound, "INSERT INTO staff (name, role, pin_hash) VALUES (?, 'nurse', 'x')", name);
    return db->InsertID(bound, "INSERT INTO staff (name, role, pin_hash, email) VALUES (?, 'nurse', 'x', ?)", name,
                        name + "@example.in");
  }
  bool active(std::int64_t id) { return count("SELECT active FROM staff WHERE id = " + std::to_string(id)) == 1; }

  // 10:00 in Kolkata on 10 March 2026.
  test::FakeClock clock{"2026-03-10 04:30:00"};
  std::unique_ptr<StaffRecords> records;
  Staff by;
};

TEST_P(StaffRecordsTest, ALastDayOfTodayEndsSignInAtTheFirstPassAfterMidnight) {
  const auto today = person("Kavya"), yesterday = person("Ravi");
  records->Save(bound, Employment{.staffId = today, .leftOn = "2026-03-10", .leavingReason = "moved away"}, by);
  EXPECT_TRUE(active(today));
  records->Save(bound, Employment{.staffId = yesterday, .leftOn = "2026-03-09", .leavingReason = "retired"}, by);
  EXPECT_FALSE(active(yesterday)) << "a last day that has passed ends sign-in with the save";
  EXPECT_TRUE(active(today));

  // Both passes fall on 10 March in UTC (18:29 and 18:31), so only the clinic's own date can make
  // the second one close the account.
  clock.set(*ParseSQLTime("2026-03-10T23:59:00+05:30"));
  records->CloseLeavers(bound);
  EXPECT_TRUE(active(today));
  clock.set(*ParseSQLTime("2026-03-11T00:01:00+05:30"));
  records->CloseLeavers(bound);
  EXPECT_FALSE(active(today));
}

// Two saves of one employee code at once: one keeps it, the other is told so, never a fault.
TEST_P(StaffRecordsTest, TwoSavesRacingForOneCodeGiveOneConflict) {
  for (int round = 0; round < 5; ++round) {
    // A new code and new names each round keep one round's rows from conflicting with the next
    // round's.
    const std::string code = "E-" + std::to_string(round);
    const std::int64_t people[2] = {person("A" + code), person("B" + code)};
    std::barrier start(2);
    std::vector<std::string> outcome(2);
    std::vector<std::thread> savers;
    for (int i = 0; i < 2; ++i)
      savers.emplace_back([&, i] {
        auto [c, done] = own();
        // Both threads wait here with their contexts ready, so the two saves start as close
        // together as possible.
        start.arrive_and_wait();
        try {
          records->Save(c, Employment{.staffId = people[i], .employeeCode = code}, by);
          outcome[i] = "saved";
        } catch (const std::exception& e) {
          // An unexpected error leaves its own text in the outcome, so the comparison below fails
          // and shows it.
          outcome[i] = is(e, ErrEmployeeCode) && isRefusal(e) ? "conflict" : e.what();
        }
        done();
      });
    for (auto& t : savers) t.join();
    // Either thread may win, so the order of the outcomes carries no meaning.
    std::sort(outcome.begin(), outcome.end());
    EXPECT_EQ(outcome, (std::vector<std::string>{"conflict", "saved"})) << code;
  }
}

TEST_P(StaffRecordsTest, ASecondSaveUpdatesTheOneRow) {
  const auto id = person("Meena");
  records->Save(bound, Employment{.staffId = id, .department = "Ward"}, by);
  clock.advance(std::chrono::hours(1));
  const auto again = records->Save(bound, Employment{.staffId = id, .department = "ICU", .deviceUser = "007"}, by);
  EXPECT_EQ(count("SELECT COUNT(*) FROM staff_employment WHERE staff_id = " + std::to_string(id)), 1);
  EXPECT_EQ(again.employment.department, "ICU");
  EXPECT_EQ(again.employment.deviceUser, "7");
  // The fixture sets only the id in by, so the name has to come from the staff row with that id.
  EXPECT_EQ(again.employment.updatedBy, "Asha");
  EXPECT_EQ(again.employment.updatedAt, "2026-03-10T11:00:00+05:30");
}

INSTANTIATE_TEST_SUITE_P(Both, StaffRecordsTest, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

}  // namespace
}  // namespace sv::service
