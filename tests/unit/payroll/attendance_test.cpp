/*
 * Tests the clocking rule itself: a person's punch opens an attendance row, and their next one
 * closes it. Small tables first check weekly offs, the trimming of a phone's device name and the
 * choice of the nearest shift, none of which needs a database. The database tests then call
 * punchAt with explicit times on SQLite and PostgreSQL, covering two punches at once, a photo
 * whose row is refused, and a device punch repeated within its window. Photos go to a folder on
 * disk, so those checks look at files as well as rows.
 */
#include "modules/payroll/attendance.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "domain/records.hpp"
#include "modules/payroll/staff_settings.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using namespace std::chrono;
using test::Backend;

TEST(WeeklyOffTest, RotatingNeverAndUnrecordedSunday) {
  // Staff 1 has -1, which matches no weekday; staff 2 has 3, which is Wednesday; staff 3 has no
  // entry and falls back to Sunday.
  const WeeklyOffMap offs = {{1, -1}, {2, 3}};
  const year_month_day sunday{year(2026), month(10), day(11)}, wednesday{year(2026), month(10), day(14)};
  const std::vector<std::tuple<std::int64_t, year_month_day, bool>> cases = {
      {1, sunday, false}, {1, wednesday, false}, {2, wednesday, true}, {2, sunday, false},
      {3, sunday, true},  {3, wednesday, false},
  };
  for (const auto& [staff, date, off] : cases) EXPECT_EQ(isWeeklyOff(offs, staff, date), off) << staff;
}

TEST(PhoneDeviceTest, CutAtEightyBytesOnAWholeCharacter) {
  std::string devanagari;
  while (devanagari.size() < 100) devanagari += "\xE0\xA4\x95";  // क, three bytes
  // The loop stops at 34 characters, 102 bytes. A plain cut at 80 would keep two of the three
  // bytes of the 27th character and leave broken UTF-8.
  const auto kept = phoneDevice("  " + devanagari + "  ");
  EXPECT_EQ(kept.size(), 78u) << "26 whole characters; the 27th would end at byte 81";
  EXPECT_EQ(kept, devanagari.substr(0, 78));
  EXPECT_EQ(phoneDevice(" Redmi 12 "), "Redmi 12");
  EXPECT_EQ(phoneDevice(std::string(90, 'a')), std::string(80, 'a'));
}

TEST(NearestShiftTest, TheClosestStartUnderThreeHoursRoundTheClock) {
  const std::vector<Shift> shifts = {{.name = "Morning", .starts = "08:00"},
                                     {.name = "General", .starts = "09:00"},
                                     {.name = "Night", .starts = "20:00"},
                                     {.name = "Broken", .starts = "late"}};
  // The limit is strict: 05:00 is exactly 180 minutes from 08:00 and matches nothing, while 05:01
  // is 179 away and matches Morning. At 08:30 Morning and General are both 30 minutes off and the
  // one listed first wins. The shift whose start can't be read as a time is not chosen.
  const std::vector<std::pair<int, std::string>> cases = {
      {10 * 60 + 30, "General"}, {5 * 60, ""},         {5 * 60 + 1, "Morning"}, {8 * 60 + 30, "Morning"},
      {22 * 60 + 59, "Night"},   {60 + 30, ""},        {17 * 60 + 1, "Night"},  {17 * 60, ""},
  };
  for (const auto& [minute, name] : cases) {
    // A null result means that no shift is near enough; the table writes that as an empty name.
    const auto* s = nearestShift(shifts, minute);
    EXPECT_EQ(s ? s->name : "", name) << minute;
  }
}

class AttendanceTest : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    if (IsSkipped()) return;
    // Without dir, the process id keeps test processes that run side by side out of each other's
    // photos.
    photos = (dir.empty() ? std::filesystem::temp_directory_path() / ("sv-photos-" + std::to_string(getpid()))
                          : dir / "attendance");
    settings = std::make_unique<StaffSettingsService>(*db, Logger());
    attendance = std::make_unique<Attendance>(*db, photos.string(), *settings, Logger(), clock);
    who.id = staff;
    who.name = "Asha";
  }
  void TearDown() override {
    attendance.reset();
    settings.reset();
    // Only the fallback folder under the temp directory is deleted here; photos under dir are left
    // alone.
    if (dir.empty()) std::filesystem::remove_all(photos);
    BothDatabases::TearDown();
  }

  // 10:00 in Kolkata on 10 March 2026.
  test::FakeClock clock{"2026-03-10 04:30:00"};
  std::filesystem::path photos;
  std::unique_ptr<StaffSettingsService> settings;
  std::unique_ptr<Attendance> attendance;
  Staff who;
};

// A screen and a device at the same moment: one clock-in and one clock-out, never two open rows.
TEST_P(AttendanceTest, TwoPunchesAtOnceOpenOneClockIn) {
  for (int round = 0; round < 4; ++round) {
    // Rounds lie 21 hours apart. Each must end with its row closed, or the next round would begin
    // with a clock-out and the final count of open rows could be wrong.
    const Time at = clock.now() + hours(21 * round);
    std::barrier start(2);
    std::vector<std::string> outcome(2);
    std::vector<std::thread> punches;
    for (int i = 0; i < 2; ++i)
      punches.emplace_back([&, i] {
        auto [c, done] = own();
        start.arrive_and_wait();
        try {
          // The two times differ by one second, but either thread may get through first. An
          // exception's text takes the place of the direction, so it shows up in the failed
          // comparison.
          outcome[i] = attendance->punchAt(c, at + seconds(i), who, {.Via = "screen"}).direction;
        } catch (const std::exception& e) {
          outcome[i] = e.what();
        }
        done();
      });
    for (auto& t : punches) t.join();
    // Sorting removes the thread order: what matters is one in and one out, not who got which.
    std::sort(outcome.begin(), outcome.end());
    EXPECT_EQ(outcome, (std::vector<std::string>{"in", "out"})) << round;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance WHERE clock_out IS NULL"), 0);
}

// The row is refused after the photo was stored (a point that does not exist): the photo goes too.
TEST_P(AttendanceTest, APhotoWithNoRowIsRemoved) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0 a small photo";
  EXPECT_ANY_THROW(attendance->punchAt(bound, clock.now(), who,
                                       {.Via = "point", .PointID = 999999, .WantPhoto = true, .Photo = jpeg}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance"), 0);
  std::size_t files = 0;
  // The folder may not exist if nothing was stored, and the iterator throws on a missing path.
  // Only regular files are counted, so empty folders left behind are accepted.
  if (std::filesystem::exists(photos))
    for (const auto& e : std::filesystem::recursive_directory_iterator(photos)) files += e.is_regular_file();
  EXPECT_EQ(files, 0u);
}

TEST_P(AttendanceTest, ADevicePunchWithinItsRepeatWindowChangesNothing) {
  const auto first = attendance->punchAt(bound, clock.now(), who, {.Via = "device", .Repeat = minutes(2)});
  // One minute is inside the two-minute window, so the answer repeats the first punch with its id
  // and time instead of clocking out.
  const auto again =
      attendance->punchAt(bound, clock.now() + minutes(1), who, {.Via = "device", .Repeat = minutes(2)});
  EXPECT_EQ(again.direction, "in");
  EXPECT_EQ(again.at, first.at);
  EXPECT_EQ(again.id, first.id);
  // The screen punch sets no repeat window, so at the same minute it does clock out, and the hours
  // run from the first punch.
  const auto screen = attendance->punchAt(bound, clock.now() + minutes(1), who, {.Via = "screen"});
  EXPECT_EQ(screen.direction, "out");
  EXPECT_EQ(screen.hours, "0 h 01 min");
}

INSTANTIATE_TEST_SUITE_P(Both, AttendanceTest, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

}  // namespace
}  // namespace sv::service
