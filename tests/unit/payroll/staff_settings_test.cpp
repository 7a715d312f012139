/*
 * Checks the arithmetic that places a moment in a ward shift and a chart day, the parsing of times
 * of day, and the staff settings service on SQLite and Postgres. Shift starts are minutes after
 * midnight: clock turns text into them, WardShiftsOf reads them from the shifts table, and
 * WardShifts answers for a given moment. The database tests cover what is seeded on a first read,
 * when the built-in shifts stand in for saved ones, and what a save does to shifts that other rows
 * point at.
 */
#include "modules/payroll/staff_settings.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::Backend;

// A moment of the clinic's clock, "YYYY-MM-DD HH:MM" in Kolkata.
Time local(const std::string& text) { return *ParseSQLTime(text + ":00+05:30"); }

class WardShiftsTest : public test::InKolkata {};

TEST_F(WardShiftsTest, EachMomentHasItsShiftAndChartDay) {
  struct Case {
    std::string at;
    WardShifts starts;
    std::string shift;
    // The chart day starts with the morning shift, so early hours belong to the day that began on
    // the previous date.
    std::string dayBegan;
  };
  const WardShifts builtIn;
  // Here the morning shift runs from 22:00 over midnight to 06:00 and is the latest start of the
  // three. It shows that the shift is found by the clock, not by assuming that morning < evening <
  // night.
  const WardShifts late{.morning = 22 * 60, .evening = 6 * 60, .night = 14 * 60};
  const std::vector<Case> cases = {
      {"2026-03-10 07:59", builtIn, "night", "2026-03-09 08:00"},
      {"2026-03-10 08:00", builtIn, "morning", "2026-03-10 08:00"},
      {"2026-03-10 14:00", builtIn, "evening", "2026-03-10 08:00"},
      {"2026-03-10 20:00", builtIn, "night", "2026-03-10 08:00"},
      {"2026-03-10 23:59", builtIn, "night", "2026-03-10 08:00"},
      {"2026-03-11 00:30", builtIn, "night", "2026-03-10 08:00"},
      {"2026-03-01 00:30", builtIn, "night", "2026-02-28 08:00"},
      {"2026-03-10 23:00", late, "morning", "2026-03-10 22:00"},
      {"2026-03-10 05:59", late, "morning", "2026-03-09 22:00"},
      {"2026-03-10 06:00", late, "evening", "2026-03-09 22:00"},
      {"2026-03-10 14:00", late, "night", "2026-03-09 22:00"},
  };
  for (const auto& c : cases) {
    // With the built-in starts, 07:59 on 10 March is still night, and its chart day began at 08:00
    // on 9 March; one minute later both change.
    EXPECT_EQ(c.starts.Of(local(c.at)), c.shift) << c.at;
    EXPECT_EQ(c.starts.DayOf(local(c.at)), local(c.dayBegan)) << c.at;
  }
}

TEST_F(WardShiftsTest, ClockReadsOnlyTimesOfDay) {
  // The result is hours * 60 + minutes, so " 8:05 " is 8 * 60 + 5 = 485. The hour may have one
  // digit, but minutes need two, and 24:00 is refused rather than read as midnight.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"08:00", 480}, {" 8:05 ", 485}, {"00:00", 0},         {"23:59", 1439},       {"24:00", std::nullopt},
      {"25:00", std::nullopt}, {"8:5", std::nullopt},  {"08:60", std::nullopt}, {"", std::nullopt},
      {"008:00", std::nullopt}, {"08-00", std::nullopt}, {"-1:00", std::nullopt},
  };
  for (const auto& [text, minutes] : cases) EXPECT_EQ(clock(text), minutes) << '"' << text << '"';
}

class StaffSettingsTest : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    if (IsSkipped()) return;
    settings = std::make_unique<StaffSettingsService>(*db, Logger([](std::string_view) {}));
  }
  void TearDown() override {
    settings.reset();
    // Dropped here rather than in the test, so that it also goes when an assertion ends the test
    // early. The table refers to shifts, so it must be gone before the base cleans up. hosted is
    // null on SQLite.
    if (hosted) hosted->super->Exec(ctx, "DROP TABLE IF EXISTS shift_refs");
    BothDatabases::TearDown();
  }
  void insertShift(const std::string& kind, const std::string& starts) {
    // Writes the row directly, so a test can store a start that is no time of day, such as
    // "25:00".
    db->Exec(bound, "INSERT INTO shifts (kind, name, starts, ends) VALUES (?, ?, ?, '00:00')", kind, kind, starts);
  }
  std::unique_ptr<StaffSettingsService> settings;
};

TEST_P(StaffSettingsTest, WardShiftsFallBackToTheBuiltInThreeAsAWhole) {
  // Reads the table anew on each call, so every expectation sees the rows as they stand at that
  // point.
  auto starts = [&] {
    const auto w = WardShiftsOf(bound, *db, Logger([](std::string_view) {}));
    return std::vector<int>{w.morning, w.evening, w.night};
  };
  EXPECT_EQ(starts(), (std::vector<int>{480, 840, 1200})) << "none saved";
  insertShift("morning", "07:00");
  insertShift("evening", "13:00");
  // Two good rows out of three change nothing: a mix of saved and built-in starts, 420, 780 and
  // 1200, must not come out.
  EXPECT_EQ(starts(), (std::vector<int>{480, 840, 1200})) << "no night shift";
  insertShift("night", "25:00");
  EXPECT_EQ(starts(), (std::vector<int>{480, 840, 1200})) << "an unreadable start";
  db->Exec(bound, "UPDATE shifts SET starts = '19:00' WHERE kind = 'night'");
  EXPECT_EQ(starts(), (std::vector<int>{420, 780, 1140}));
}

TEST_P(StaffSettingsTest, TwoFirstReadsAtOnceSeedTheKindsOfLeaveOnce) {
  std::barrier start(2);
  std::vector<std::size_t> seen(2);
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&, i] {
      auto [c, done] = own();
      start.arrive_and_wait();
      // Each thread writes only its own element, and seen is read after both joins, so no lock is
      // needed.
      seen[i] = settings->Get(c).leaveKinds.size();
      done();
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(seen, (std::vector<std::size_t>{6, 6}));
  // Both readers could see six kinds while the table held duplicates, so the rows are counted too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM leave_kinds"), 6);
}

// A replaced ward shift that an employment record names stays (inactive, as "other"); one another
// table points at stays too and the save goes on; one nobody points at is deleted.
TEST_P(StaffSettingsTest, ReplacingTheWardShiftsKeepsThoseStillPointedAt) {
  // Saving what Get returned writes the default shifts as rows, which gives them the ids that the
  // rest of the test points at.
  auto first = settings->Save(bound, settings->Get(bound));
  ASSERT_TRUE(first.saved);
  ASSERT_EQ(first.shifts.size(), 4u);
  const auto morning = first.shifts[0].id, evening = first.shifts[1].id, night = first.shifts[2].id;
  db->Exec(bound, "INSERT INTO staff_employment (staff_id, shift_id) VALUES (?, ?)", staff, morning);
  // Rows of a later table (attendance) that point at a shift.
  if (hosted) {
    hosted->super->Exec(ctx, "CREATE TABLE shift_refs (shift_id BIGINT REFERENCES shifts (id))");
    // The foreign key makes the database itself refuse to delete the evening shift, a reference
    // held in a table that only this test creates. The save has to live with that refusal.
    hosted->super->Exec(ctx, "INSERT INTO shift_refs (shift_id) VALUES (?)", evening);
  } else {
    db->Exec(ctx, "CREATE TABLE shift_refs (shift_id INTEGER REFERENCES shifts (id))");
    db->Exec(ctx, "INSERT INTO shift_refs (shift_id) VALUES (?)", evening);
  }

  auto next = first;
  // With id 0 each shift counts as new, so the save replaces the whole set instead of updating
  // rows in place.
  for (auto& s : next.shifts) s.id = 0;
  next.shifts[0].name = "Early";
  const auto saved = settings->Save(bound, next);
  ASSERT_EQ(saved.shifts.size(), 4u);
  EXPECT_EQ(saved.shifts[0].name, "Early");
  for (const auto& s : saved.shifts) EXPECT_GT(s.id, night);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shifts WHERE id = " + std::to_string(morning) +
                  " AND kind = 'other' AND active = 0"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shifts WHERE id = " + std::to_string(evening) +
                  " AND kind = 'other' AND active = 0"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shifts WHERE id = " + std::to_string(night)), 0);
  // Only the new four are active, so the fourth old shift is not left active either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM shifts WHERE active = 1"), 4);
}

INSTANTIATE_TEST_SUITE_P(Both, StaffSettingsTest, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

}  // namespace
}  // namespace sv::service
