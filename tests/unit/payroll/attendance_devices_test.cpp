/*
 * Tests how punches from attendance devices become attendance rows, on SQLite and on PostgreSQL
 * with the same test bodies. Two plain functions, the one that takes a user number from an
 * employee code and the one that orders such numbers, are checked as tables without a database.
 * The database tests register a device, store its tab-separated lines with TakePunches, and let
 * FileDevicePunches turn the stored punches into clock-ins and clock-outs for whoever claims the
 * user number. Punch times are fixed text or counted back from a fixed clock, so results don't
 * depend on the day of the run.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "domain/records.hpp"
#include "modules/payroll/attendance.hpp"
#include "modules/payroll/staff_settings.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using namespace std::chrono;
using test::Backend;

TEST(CodeNumberTest, TheCodesDigitsInNormalForm) {
  // The digits are joined across other characters and leading zeros dropped: N-0-1 gives 01, then
  // 1. A code of zeros alone keeps one zero, while a code with no digits gives an empty string, so
  // the two stay distinct.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"EMP-0042", "42"}, {"HR-X", ""}, {"", ""}, {"A1B2", "12"}, {"000", "0"}, {"7", "7"}, {"N-0-1", "1"},
  };
  for (const auto& [code, number] : cases) EXPECT_EQ(codeNumber(code), number) << code;
}

TEST(UserNoLessTest, WholeNumbersByValueOthersByText) {
  // 18446744073709551617 is 2^64 + 1. Wrapped to 64 bits it would be 1, and as text it also sorts
  // before 2, so the expected false holds only if the full value is compared. A10 comes before A9
  // because text is compared character by character.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"9", "42", true},  {"42", "9", false}, {"42", "42", false}, {"100", "99", false},
      {"A7", "9", false}, {"9", "A7", true},  {"A10", "A9", true}, {"18446744073709551617", "2", false},
  };
  for (const auto& [a, b, less] : cases) EXPECT_EQ(userNoLess(a, b), less) << a << " < " << b;

  // Staff 2 and 4 share the number 9 and must keep that order; 100 follows by value and A7 comes
  // last, which gives 2, 4, 1, 3.
  std::vector<DeviceMatch> matches = {{.userNo = "100", .staffId = 1}, {.userNo = "9", .staffId = 2},
                                      {.userNo = "A7", .staffId = 3}, {.userNo = "9", .staffId = 4}};
  sortMatches(matches);
  std::vector<std::int64_t> order;
  for (const auto& m : matches) order.push_back(m.staffId);
  EXPECT_EQ(order, (std::vector<std::int64_t>{2, 4, 1, 3}));
}

class AttendanceDevicesTest : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before it uses db.
    if (IsSkipped()) return;
    settings = std::make_unique<StaffSettingsService>(*db, Logger());
    attendance = std::make_unique<Attendance>(*db, "", *settings, Logger(), clock);
    // The registry is on only for PostgreSQL, the backend on which the last test counts rows in
    // device_serials.
    attendance->WithRegistry(GetParam() == Backend::Postgres);
  }
  void TearDown() override {
    // Released in reverse order of construction, and before the base teardown, because attendance
    // was built on settings and both on db.
    attendance.reset();
    settings.reset();
    BothDatabases::TearDown();
  }
  std::int64_t person(const std::string& name, const std::string& code, const std::string& deviceUser) {
    const auto id = db->InsertID(bound, "INSERT INTO staff (name, role, pin_hash) VALUES (?, 'nurse', '')", name);
    // With an empty deviceUser the person claims no number outright, so only the digits of the
    // code can match them.
    db->Exec(bound, "INSERT INTO staff_employment (staff_id, employee_code, device_user) VALUES (?, ?, ?)", id, code,
             deviceUser);
    return id;
  }
  std::int64_t device(const std::string& serial) {
    attendance->AddDevice(bound, serial, "Front gate", Staff{});
    // The serial is matched exactly, so pass it in its stored form. The removed_at test leaves out
    // an earlier, removed device with the same serial.
    return count("SELECT MAX(id) FROM attendance_devices WHERE removed_at IS NULL AND serial = '" + serial + "'");
  }

  // 10:00 in Kolkata on 10 March 2026.
  test::FakeClock clock{"2026-03-10 04:30:00"};
  std::unique_ptr<StaffSettingsService> settings;
  std::unique_ptr<Attendance> attendance;
};

TEST_P(AttendanceDevicesTest, ExplicitClaimsWinAndTheFirstCodeKeepsItsNumber) {
  const auto first = person("First", "EMP-0042", "");
  person("Second", "X42", "");          // the same code number, later: skipped
  person("Claims 7", "", "007");         // explicit, earlier
  const auto later7 = person("Also 7", "", "7");  // explicit, later: wins
  person("Code 7", "EMP-7", "");         // a code number someone claims outright
  const auto numbers = attendance->deviceNumbers(bound);
  // Five people give two numbers: EMP-0042 and X42 meet at 42, while 007, 7 and EMP-7 meet at 7.
  ASSERT_EQ(numbers.size(), 2u);
  EXPECT_EQ(numbers.at("42").id, first);
  EXPECT_EQ(numbers.at("42").code, "EMP-0042");
  EXPECT_EQ(numbers.at("7").id, later7);
}

// A push that fails part-way stores none of its lines: the device sends it all again.
TEST_P(AttendanceDevicesTest, AFailedPushStoresNothing) {
  const auto gate = device("AB12CD");
  EXPECT_EQ(attendance->TakePunches(bound, gate, "12\t2026-03-10 09:00:00\t0\t1\n"), 1);
  // No device has the id gate + 1000, so this push throws and the count stays at the one punch
  // stored before it.
  EXPECT_ANY_THROW(attendance->TakePunches(bound, gate + 1000, "13\t2026-03-10 09:00:00\t0\t1\n"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_punches"), 1);
}

// Filings running at once over the same waiting punches: each punch reaches the clocking rule once,
// in time order, so that every clock-in is closed by the next punch and none is opened twice.
TEST_P(AttendanceDevicesTest, FilingsAtOnceFileEachPunchOnce) {
  const auto gate = device("AB12CD");
  const auto ravi = person("Ravi", "", "");
  std::string lines;
  for (int i = 0; i < 40; ++i)
    lines += "12\t" + localSQLTime(clock.now() - hours(3 * (40 - i))) + "\t0\t1\n";
  ASSERT_EQ(attendance->TakePunches(bound, gate, lines), 40);
  db->Exec(bound, "UPDATE staff_employment SET device_user = '12' WHERE staff_id = ?", ravi);

  std::barrier start(4);
  std::vector<std::thread> filings;
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed.
  std::vector<std::string> failures(4);
  for (int i = 0; i < 4; ++i)
    filings.emplace_back([&, i] {
      auto [c, done] = own();
      // Each thread gets its own context first, so that the barrier releases four filings that are
      // ready to run.
      start.arrive_and_wait();
      try {
        attendance->FileDevicePunches(c);
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
      done();
    });
  for (auto& t : filings) t.join();
  EXPECT_EQ(failures, std::vector<std::string>(4));
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_punches WHERE filed = 1 AND note = ''"), 40);
  // Forty punches taken alternately as in and out make 20 closed rows. A punch filed twice or out
  // of order would change the count or break clock_out > clock_in.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance WHERE clock_out > clock_in AND via = 'device'"), 20);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance"), 20);
}

TEST_P(AttendanceDevicesTest, ARemovedSerialMayBeAddedAgain) {
  const auto gate = device("AB12CD");
  // Spaces and letter case don't make a new serial: this one clashes with AB12CD while that device
  // is still in place.
  EXPECT_THROW(attendance->AddDevice(bound, " ab12cd ", "Back gate", Staff{}), Error);
  attendance->RemoveDevice(bound, gate);
  // A removed device is answered with 0 rather than its old id; once added again, the serial leads
  // to the new id.
  EXPECT_EQ(attendance->DeviceHeard(bound, "AB12CD", "10.0.0.9"), 0);
  const auto again = device("AB12CD");
  EXPECT_NE(again, gate);
  EXPECT_EQ(attendance->DeviceHeard(bound, " ab12cd ", "10.0.0.9"), again);
  if (GetParam() == Backend::Postgres)
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_serials WHERE serial = 'AB12CD'"), 1);
}

INSTANTIATE_TEST_SUITE_P(Both, AttendanceDevicesTest, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

}  // namespace
}  // namespace sv::service
