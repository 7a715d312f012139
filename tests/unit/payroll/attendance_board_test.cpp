// The muster roll as a table of cells, and two approvers deciding one put-right request at once,
// on both databases.
#include <gtest/gtest.h>

#include <barrier>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "domain/records.hpp"
#include "modules/payroll/attendance.hpp"
#include "modules/payroll/staff_settings.hpp"
#include "pdf/report_table.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::Backend;
using Row = std::vector<std::string>;

// Each test runs once per database. The base supplies the connection and one member of staff,
// Asha, who therefore appears in the roll without being added here.
class AttendanceBoardTest : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    // A skip in the base set-up returns only from that function, so without this check the
    // services would be built on a database that was not prepared.
    if (IsSkipped()) return;
    settings = std::make_unique<StaffSettingsService>(*db, Logger());
    attendance = std::make_unique<Attendance>(*db, "", *settings, Logger(), clock);
  }
  void TearDown() override {
    // Attendance refers to the settings service and both refer to the database, so they go in that
    // order before the base takes the rest down. After a skipped set-up the pointers are null and
    // the resets do nothing.
    attendance.reset();
    settings.reset();
    BothDatabases::TearDown();
  }
  std::int64_t person(const std::string& name, bool active = true) {
    return db->InsertID(bound, "INSERT INTO staff (name, role, pin_hash, active) VALUES (?, 'nurse', 'x', ?)", name,
                        active ? 1 : 0);
  }
  void present(std::int64_t who, const std::string& day) {
    // 03:00 UTC is 08:30 in Kolkata, so the clock-in falls on the same day in both.
    db->Exec(bound, "INSERT INTO attendance (staff_id, day, clock_in) VALUES (?, ?, ?)", who, day, day + " 03:00:00");
  }
  // 3 is Wednesday and -1 stands for offs that rotate. Someone without such a row gets Sundays, as
  // Asha does in the roll below.
  void weeklyOff(std::int64_t who, int day) {
    db->Exec(bound, "INSERT INTO staff_employment (staff_id, weekly_off) VALUES (?, ?)", who, day);
  }

  // 10:00 in Kolkata on Wednesday 10 February 2027.
  test::FakeClock clock{"2027-02-10 04:30:00"};
  std::unique_ptr<StaffSettingsService> settings;
  std::unique_ptr<Attendance> attendance;
};

// Cells from a text of one letter a day, "." for an empty cell, then the counts.
Row cells(const std::string& name, const std::string& days) {
  Row out{name};
  int p = 0, a = 0, l = 0;
  for (char c : days) {
    out.emplace_back(c == '.' ? "" : std::string(1, c));
    // A comparison adds 1 or 0. H, W and empty cells count towards nothing: Bala's days give 2
    // present, 6 absent and 0 on leave.
    p += c == 'P';
    a += c == 'A';
    l += c == 'L';
  }
  for (int n : {p, a, l}) out.push_back(std::to_string(n));
  return out;
}

// Today is the 10th, so absences are marked only up to the 9th, while weekly offs show for the
// whole month. Presence outranks a holiday and leave.
TEST_P(AttendanceBoardTest, TheMusterRollOfFebruary2027) {
  // 1 February 2027 is a Monday; Sundays fall on the 7th, 14th, 21st and 28th.
  const auto bala = person("Bala"), chitra = person("Chitra");
  // Added before Dev but expected after him, since the rows go by name.
  person("ravi");
  // Both have left. Dev has a clock-in in February and keeps his row; Esha's last is on 31
  // January, so she is not listed.
  const auto dev = person("Dev", false), esha = person("Esha", false);
  weeklyOff(bala, 3);     // Wednesdays
  weeklyOff(chitra, -1);  // offs rotate: never a W
  // Only a holiday on which the clinic is closed gives an H. The 2nd is a holiday with the clinic
  // open, and those who did not come are absent.
  db->Exec(bound, "INSERT INTO holidays (day, name, clinic_open) VALUES ('2027-02-05', 'Closed', 0)");
  db->Exec(bound, "INSERT INTO holidays (day, name, clinic_open) VALUES ('2027-02-02', 'Open', 1)");
  present(bala, "2027-02-05");  // on a closed holiday
  present(bala, "2027-02-08");  // on leave as well
  // A second clock-in on the same day must not make a second day present.
  present(bala, "2027-02-08");
  present(dev, "2027-02-02");   // left, but worked this month
  present(esha, "2027-01-31");  // left before it
  std::vector<std::string> asked;
  // Notes each day it is asked about, so that the number and order of the calls can be checked
  // afterwards.
  const LeaveLookup onLeave = [&](std::string_view day) {
    asked.emplace_back(day);
    if (day == "2027-02-08") return LeaveMap{{bala, "Casual"}};
    if (day == "2027-02-09") return LeaveMap{{chitra, "Casual"}};
    return LeaveMap{};
  };

  const auto t = attendance->Muster(bound, "2027-02", onLeave);
  EXPECT_EQ(t.key, "muster");
  EXPECT_EQ(t.title, "Muster roll \u00b7 February 2027");
  EXPECT_EQ(t.holds, "Each person, each day: P present, A absent, L on leave, H a holiday, W the weekly off");
  // A name, 28 days and three counts. Column n is therefore day n, and the counts sit at 29 to 31;
  // the checks below index by this.
  ASSERT_EQ(t.columns.size(), 1u + 28 + 3);
  EXPECT_EQ((std::vector{t.columns[0].Title, t.columns[1].Title, t.columns[28].Title, t.columns[29].Title,
                         t.columns[30].Title, t.columns[31].Title}),
            (std::vector<std::string>{"Name", "1", "28", "P", "A", "L"}));
  EXPECT_EQ(t.columns[0].Align, "L");
  EXPECT_EQ(t.columns[14].Align, "C");
  EXPECT_EQ(t.columns[31].Align, "R");
  // The days share 0.74 of the width between them. With three counts of 0.04 each, that leaves
  // 0.14 for the name.
  EXPECT_DOUBLE_EQ(t.columns[14].Width, 0.74 / 28);
  EXPECT_DOUBLE_EQ(t.columns[30].Width, 0.04);
  // Compared with a tolerance because 28 rounded fractions need not add up to exactly 1.
  EXPECT_NEAR(std::accumulate(t.columns.begin(), t.columns.end(), 0.0,
                              [](double s, const pdf::RegisterColumn& c) { return s + c.Width; }),
              1.0, 1e-9);

  //                                 1234567890123456789012345678
  EXPECT_EQ(t.rows, (std::vector<Row>{cells("Asha", "AAAAHAWAA....W......W......W"),
                                      cells("Bala", "AAWAPAAPAW......W......W...."),
                                      cells("Chitra", "AAAAHAAAL..................."),
                                      cells("Dev", "APAAHAWAA....W......W......W"),
                                      cells("ravi", "AAAAHAWAA....W......W......W")}));
  std::vector<std::pair<std::string, std::string>> stats;
  for (const auto& s : t.stats) stats.emplace_back(s.label, s.value);
  // Summed over the five rows: absences are 7 + 6 + 7 + 6 + 7 = 33, and days present are Bala's 2
  // and Dev's 1.
  EXPECT_EQ(stats, (std::vector<std::pair<std::string, std::string>>{
                       {"Staff", "5"}, {"Days present", "3"}, {"Absent", "33"}, {"On leave", "1"}}));
  EXPECT_EQ(t.figure, "5 staff");
  EXPECT_EQ(t.empty, "Nobody is on the staff.");
  EXPECT_TRUE(t.totals.empty() && t.summary.empty() && t.links.empty() && t.keys.empty());

  // Once a day, kept for everyone after it.
  std::vector<std::string> days;
  for (int d = 1; d <= 28; ++d) days.push_back(fmt::format("2027-02-{:02}", d));
  // All 28 days are asked for in order, those after today included.
  EXPECT_EQ(asked, days);

  // Without a look-up nobody is on leave.
  EXPECT_EQ(attendance->Muster(bound, "2027-02", {}).rows[2], cells("Chitra", "AAAAHAAAA..................."));
  // Months of 30 and 31 days; a month that does not read.
  EXPECT_EQ(attendance->Muster(bound, "2026-11", {}).columns.size(), 1u + 30 + 3);
  EXPECT_EQ(attendance->Muster(bound, "", {}).columns.size(), 1u + 28 + 3) << "this month when blank";
  // A month past 12, a short month, a short year, a full date and a word are each refused with the
  // same error.
  for (const char* bad : {"2026-13", "2026-1", "26-10", "2026-10-12", "October"})
    EXPECT_EQ(test::thrown([&] { attendance->Muster(bound, bad, {}); }, ErrDateForm),
              std::pair(true, std::string("a date is like 2026-10-12")))
        << bad;
}

// Two approvers at once: one approval, one "already decided", and one clock-in written.
TEST_P(AttendanceBoardTest, TwoDecisionsAtOnceDecideOnce) {
  // The request is Lata's, and the two who decide it are Asha and Mohan, so neither approver is
  // the one who asked.
  const auto lata = person("Lata"), mohan = person("Mohan");
  Staff asker{.id = lata, .name = "Lata"};
  const Staff deciders[] = {{.id = staff, .name = "Asha"}, {.id = mohan, .name = "Mohan"}};
  // Each round takes a new day and a new request, which gives the race four chances to go wrong.
  for (int round = 0; round < 4; ++round) {
    const auto day = fmt::format("2027-02-0{}", round + 1);
    const auto fix =
        attendance->AskFix(bound, asker, {.day = day, .kind = "missed_in", .from = "09:00", .why = "Forgot"});
    // Holds both threads until each has its own connection ready, so that the time taken to set up
    // does not keep the decisions apart.
    std::barrier start(2);
    // Each thread writes only its own slot, so no lock is needed; the slots are read after both
    // have been joined.
    std::vector<std::string> outcome(2);
    std::vector<std::thread> decisions;
    for (int i = 0; i < 2; ++i)
      decisions.emplace_back([&, i] {
        auto [c, done] = own();
        start.arrive_and_wait();
        // An exception leaving a thread would end the whole program, so it is turned into text
        // here. That also lets done() run after a refusal.
        try {
          attendance->Decide(c, fix.id, true, "", deciders[i]);
          outcome[i] = "approved";
        } catch (const std::exception& e) {
          outcome[i] = e.what();
        }
        done();
      });
    for (auto& t : decisions) t.join();
    // Either approver may win, so the outcomes are sorted before comparing.
    std::sort(outcome.begin(), outcome.end());
    EXPECT_EQ(outcome, (std::vector<std::string>{"approved", "that is already decided"})) << round;
  }
  // One clock-in for each of the four rounds: the losing decision wrote none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance WHERE source = 'fix'"), 4);
}

INSTANTIATE_TEST_SUITE_P(Both, AttendanceBoardTest, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

}  // namespace
}  // namespace sv::service
