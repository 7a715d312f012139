// Pay: the figures of a line as a table, and the work-out's transaction on both databases (the
// structure in force, first work-outs at once, a lock committed while a work-out waits).
#include "modules/payroll/salary.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "domain/records.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::Backend;

// Paise counts hundredths of a rupee, so rupees(150) holds 15,000.
Paise rupees(std::int64_t r) { return Paise(r * 100); }

TEST(PayFigures, RupeesRoundHalvesAwayFromZeroAndPrintFromPaise) {
  // The pairs are in paise: 33,750 is 337.50 and goes up to 338.00, and -150 is -1.50 and goes to
  // -2.00, away from zero. With 149 the half is not reached, so it goes down to 100.
  const std::vector<std::pair<std::int64_t, std::int64_t>> rounded = {
      {33'750, 33'800}, {-150, -200}, {2'806'451, 2'806'500}, {149, 100}, {-149, -100}, {0, 0}, {50, 100}, {-50, -100}};
  for (auto [in, out] : rounded) EXPECT_EQ(toRupee(Paise(in)), Paise(out)) << in;
  // -5 needs its sign handled apart from the whole rupees, since -5 / 100 is 0 and would lose it.
  // INT64_MIN has no positive counterpart in 64 bits, so its digits can't be had by simply
  // negating it.
  const std::vector<std::pair<std::int64_t, std::string>> texts = {
      {-150, "-1.50"}, {5, "0.05"}, {-5, "-0.05"}, {0, "0.00"}, {2'806'500, "28065.00"}, {100'000'000'000, "1000000000.00"},
      {INT64_MIN, "-92233720368547758.08"}};
  for (const auto& [in, out] : texts) EXPECT_EQ(rupeeText(Paise(in)), out) << in;
}

TEST(PayFigures, MonthsAndTheStructureInForce) {
  for (const char* ok : {"2026-10", "2026-01", "2026-12"}) EXPECT_TRUE(isMonth(ok)) << ok;
  for (const char* bad : {"2026-1", "2026-13", "2026-00", "26-10", "2026/10", "", "2026-10-01", "abcd-10"})
    EXPECT_FALSE(isMonth(bad)) << bad;
  // The list is given newest first, so the first entry that starts no later than the month is the
  // one in force. June passes over the July structure and gets April's; March comes before both
  // and gets null, shown as id 0.
  const std::vector<Structure> newestFirst = {{.id = 2, .fromMonth = "2026-07"}, {.id = 1, .fromMonth = "2026-04"}};
  const std::vector<std::pair<const char*, std::int64_t>> cases = {
      {"2026-06", 1}, {"2026-07", 2}, {"2026-12", 2}, {"2026-04", 1}, {"2026-03", 0}};
  for (auto [month, id] : cases) {
    const auto* s = structureFor(newestFirst, month);
    EXPECT_EQ(s ? s->id : 0, id) << month;
  }
  // Basic and DA are 20,000 of a gross 30,000, or 66.67 percent, cut to 66 rather than rounded. An
  // empty structure has a gross of zero and must give 0, not a division by zero.
  EXPECT_EQ(wageShare({.basicPaise = rupees(15'000), .daPaise = rupees(5'000), .hraPaise = rupees(10'000)}), 66);
  EXPECT_EQ(wageShare({}), 0);
  // An end at or before the start falls on the next day: 20:00 to 08:00 is 12 hours. Equal times
  // therefore mean a full day of 1,440 minutes, not zero.
  EXPECT_EQ(shiftMinutes("20:00", "08:00"), 720);
  EXPECT_EQ(shiftMinutes("09:00", "17:00"), 480);
  EXPECT_EQ(shiftMinutes("09:00", "09:00"), 1440);
}

// July 2026: 31 days, Wednesday the 1st. The 4th (a Saturday) is a closed holiday.
PayMonth july(std::initializer_list<const char*> closed = {"2026-07-04"}) {
  PayMonth m{.daysInMonth = 31};
  // days and closed are filled in step, so index d - 1 stands for day d in both; the table below
  // relies on this when it walks them together.
  for (int d = 1; d <= 31; ++d) {
    m.days.push_back(fmt::format("2026-07-{:02}", d));
    m.closed.push_back(std::find(closed.begin(), closed.end(), m.days.back()) != closed.end());
  }
  return m;
}

// Sundays off: the 5th, 12th, 19th and 26th.
std::vector<bool> sundays() {
  // Uses the same index as the month's days, which is why the 5th sets element 4.
  std::vector<bool> off(31);
  for (int d : {5, 12, 19, 26}) off[d - 1] = true;
  return off;
}

TEST(PayFigures, OneLineTable) {
  // The gross is 30,000.00, so two days lost in July leave 29/31 of it: 28,064.51 and a fraction,
  // which becomes 28,065.00 in whole rupees.
  const Structure thirty{.basicPaise = rupees(20'000), .hraPaise = rupees(10'000), .nightPaise = rupees(300),
                         .overtimePaise = rupees(150)};
  // A span is the shift's length in minutes and whether it is a night shift. Minutes beyond the
  // length can become overtime, and the flag makes present days count as nights.
  const ShiftSpan eight{480, false}, night{720, true};
  // A case names only the figures that should differ from zero; those left out are still compared,
  // as zero. The default today lies after July, so absences run over the whole month unless a case
  // sets an earlier day.
  struct Case {
    const char* what;
    PayInputs in;
    std::string today = "2026-08-10";  // the month is past
    std::int64_t lop = 0, lopLeave = 0, absent = 0, nights = 0, overtime = 0;
    Paise earned, nightPay, overtimePay, advance, net;
  };
  const auto worked = [](std::initializer_list<std::pair<const char*, std::int64_t>> days) {
    std::vector<WorkedRow> out;
    for (auto [d, m] : days) out.push_back({d, m});
    return out;
  };
  // Everyone present every day but Sundays and the closed 4th: no absences.
  std::vector<WorkedRow> everyDay;
  const auto m = july();
  // July has 31 days less four Sundays and the closed 4th, which leaves 26 working days of exactly
  // 480 minutes. The same 26 explain the 25 absences of the cases with one day worked and the 24
  // of the night case with two.
  for (std::size_t i = 0; i < m.days.size(); ++i)
    if (!m.closed[i] && !sundays()[i]) everyDay.push_back({m.days[i], 480});

  // Overtime is taken on a day's total: under 30 minutes over counts as nothing, and from there it
  // is cut down to a quarter hour, so 44 gives 30 and 45 gives 45. At 150.00 an hour 45 minutes
  // are 112.50, paid as 113.00. With today on the 8th, the working days so far are the 1st, 2nd,
  // 3rd, 6th and 7th; paid leave on the 2nd leaves four absences. An advance takes no more than
  // the pay left after deductions: 1,200 less 1,500 recovers nothing and leaves a net of -300.
  const std::vector<Case> cases = {
      {.what = "2 days of loss-of-pay leave in 31",
       .in = {.parts = thirty, .leave = {{"2026-07-01", "2026-07-02", true}}},
       .lop = 2, .lopLeave = 2, .earned = Paise(2'806'500), .net = Paise(2'806'500)},
      {.what = "loss of pay over the closed 4th skips it, over Sunday the 5th counts",
       .in = {.parts = thirty, .leave = {{"2026-07-03", "2026-07-05", true}, {"2026-07-05", "2026-07-05", true}}},
       .lop = 2, .lopLeave = 2, .earned = Paise(2'806'500), .net = Paise(2'806'500)},
      {.what = "paid leave is no loss of pay",
       .in = {.parts = thirty, .leave = {{"2026-07-01", "2026-07-10", false}}},
       .earned = rupees(30'000), .net = rupees(30'000)},
      {.what = "-2 lop days against 1 leave day stop at 0",
       .in = {.parts = thirty, .leave = {{"2026-07-06", "2026-07-06", true}}, .lopExtra = -2}, .lop = 0, .lopLeave = 1,
       .earned = rupees(30'000), .net = rupees(30'000)},
      {.what = "a total above the month is the month",
       .in = {.parts = thirty, .lopExtra = 31 + 31}, .lop = 31,
       .earned = Paise(), .net = Paise()},
      {.what = "135 minutes over at 150.00 an hour are 338.00",
       .in = {.parts = thirty, .shift = eight, .attendance = [&] {
          // The extra row falls on a day that already has 480 minutes, so the 6th totals 615,
          // which is 135 over the shift. At 150.00 an hour that is 337.50, rounded to 338.00.
          auto a = everyDay;
          a.push_back({"2026-07-06", 135});
          return a;
        }(), .weeklyOff = sundays()},
       .overtime = 135, .earned = rupees(30'000), .overtimePay = rupees(338), .net = rupees(30'338)},
      {.what = "8 h 29 min is no overtime",
       .in = {.parts = thirty, .shift = eight, .attendance = worked({{"2026-07-06", 509}}), .weeklyOff = sundays()},
       .absent = 25, .earned = rupees(30'000), .net = rupees(30'000)},
      {.what = "8 h 30 min is 30",
       .in = {.parts = thirty, .shift = eight, .attendance = worked({{"2026-07-06", 510}}), .weeklyOff = sundays()},
       .absent = 25, .overtime = 30, .earned = rupees(30'000), .overtimePay = rupees(75), .net = rupees(30'075)},
      {.what = "8 h 44 min is 30",
       .in = {.parts = thirty, .shift = eight, .attendance = worked({{"2026-07-06", 524}}), .weeklyOff = sundays()},
       .absent = 25, .overtime = 30, .earned = rupees(30'000), .overtimePay = rupees(75), .net = rupees(30'075)},
      {.what = "8 h 45 min is 45, over two rows of the day",
       .in = {.parts = thirty, .shift = eight, .attendance = worked({{"2026-07-06", 300}, {"2026-07-06", 225}}),
               .weeklyOff = sundays()},
       .absent = 25, .overtime = 45, .earned = rupees(30'000), .overtimePay = Paise(11'300), .net = Paise(3'011'300)},
      {.what = "a night shift: each present day a night, an open row present",
       .in = {.parts = thirty, .shift = night,
        .attendance = {{"2026-07-06", 720}, {"2026-07-07", std::nullopt}, {"2026-07-07", std::nullopt}},
               .weeklyOff = sundays()},
       .absent = 24, .nights = 2, .earned = rupees(30'000), .nightPay = rupees(600), .net = rupees(30'600)},
      {.what = "no shift: no nights, overtime or absences whatever attendance shows",
       .in = {.parts = thirty, .attendance = worked({{"2026-07-06", 900}})}, .earned = rupees(30'000),
       .net = rupees(30'000)},
      {.what = "absences only up to yesterday, and in no amount",
       .in = {.parts = thirty, .leave = {{"2026-07-02", "2026-07-02", false}}, .shift = eight, .weeklyOff = sundays()},
       .today = "2026-07-08", .absent = 4, .earned = rupees(30'000), .net = rupees(30'000)},
      {.what = "3,000.00 due against 1,200.00 of pay recovers 1,200.00",
       .in = {.parts = {.basicPaise = rupees(1'200)}, .due = rupees(3'000)}, .earned = rupees(1'200),
       .advance = rupees(1'200), .net = Paise()},
      {.what = "deductions above the pay recover nothing",
       .in = {.parts = {.basicPaise = rupees(1'200)}, .deductions = rupees(1'500), .due = rupees(3'000)},
       .earned = rupees(1'200), .advance = Paise(), .net = rupees(-300)},
      {.what = "additions less deductions less what is due",
       .in = {.parts = thirty, .additions = rupees(500), .deductions = rupees(200), .due = rupees(3'000)},
       .earned = rupees(30'000), .advance = rupees(3'000), .net = rupees(27'300)},
  };
  for (const auto& c : cases) {
    const auto l = workLine(july(), c.in, c.today);
    // The checks below also cover the figures a case left at zero, so pay or absences that appear
    // where none belong fail too.
    EXPECT_EQ(l.daysInMonth, 31) << c.what;
    EXPECT_EQ(l.grossPaise, c.in.parts.Gross()) << c.what;
    EXPECT_EQ(std::tuple(l.lopDays, l.lopFromLeave, l.absentDays, l.nights, l.overtimeMinutes),
              std::tuple(c.lop, c.lopLeave, c.absent, c.nights, c.overtime))
        << c.what;
    EXPECT_EQ(l.earnedPaise, c.earned) << c.what;
    EXPECT_EQ(l.nightPaise, c.nightPay) << c.what;
    EXPECT_EQ(l.overtimePaise, c.overtimePay) << c.what;
    EXPECT_EQ(l.advancePaise, c.advance) << c.what;
    EXPECT_EQ(l.netPaise, c.net) << c.what;
  }
}

TEST(PayFigures, AdvancesAreRecoveredOldestFirst) {
  const std::vector<AdvanceRow> two = {
      {.id = 1, .givenOn = "2026-05-10", .amountPaise = rupees(5'000), .monthlyPaise = rupees(2'000)},
      {.id = 2, .givenOn = "2026-05-20", .amountPaise = rupees(5'000), .monthlyPaise = rupees(2'000)}};
  // The 4,000 already recovered goes to the older advance first, leaving 1,000 of it, and nothing
  // reaches the second one.
  const auto laid = layAdvances(two, rupees(4'000));
  ASSERT_EQ(laid.size(), 2u);
  EXPECT_EQ(std::pair(laid[0].recoveredPaise, laid[0].leftPaise), std::pair(rupees(4'000), rupees(1'000)));
  EXPECT_EQ(std::pair(laid[1].recoveredPaise, laid[1].leftPaise), std::pair(Paise(), rupees(5'000)));
  // Each advance gives its monthly amount or what is left of it, whichever is less: 1,000 from the
  // first and 2,000 from the second. The date is the first day after the month being paid.
  EXPECT_EQ(advanceDue(laid, "2026-07-01"), rupees(3'000));
  // Given on the month's last day it is recovered that month; on the next month's first, not.
  const std::vector<AdvanceRow> late = {
      {.id = 3, .givenOn = "2026-06-30", .amountPaise = rupees(1'000), .monthlyPaise = rupees(500)},
      {.id = 4, .givenOn = "2026-07-01", .amountPaise = rupees(1'000), .monthlyPaise = rupees(500)}};
  EXPECT_EQ(advanceDue(layAdvances(late, Paise()), "2026-07-01"), rupees(500));
  // 10,000 covers both advances in full, so nothing more is due although their monthly amounts are
  // still set.
  EXPECT_EQ(advanceDue(layAdvances(two, rupees(10'000)), "2026-07-01"), Paise());
}

// --- the work-out on the databases -----------------------------------------------------------------

class SalaryDBTest : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    if (IsSkipped()) return;
    // 10 August puts June and July in the past, so both months can be worked out in full. The
    // clock is handed to Salary, so it is created first and kept until after salary is reset.
    clock = std::make_unique<test::FakeClock>("2026-08-10 04:30:00");
    salary = std::make_unique<Salary>(*db, nullptr, Logger([](std::string_view) {}), *clock);
    actor.id = staff;
    actor.name = "Asha";
  }
  void TearDown() override {
    salary.reset();
    BothDatabases::TearDown();
  }
  // Sets only the basic pay, so a line's gross equals the amount passed here.
  void structure(std::int64_t who, const char* from, std::int64_t basic) {
    salary->SetStructure(bound, who, {.fromMonth = from, .basicPaise = rupees(basic)}, actor);
  }
  std::unique_ptr<test::FakeClock> clock;
  std::unique_ptr<Salary> salary;
  Staff actor;
};

TEST_P(SalaryDBTest, EachMonthIsWorkedFromTheStructureInForce) {
  structure(staff, "2026-04", 20'000);
  structure(staff, "2026-07", 31'000);
  structure(staff, "2026-07", 31'000);  // a second save of the month replaces it
  // June comes after April's structure and before July's, so it must use 20,000 although a newer
  // structure is already saved.
  const auto june = salary->WorkOut(bound, "2026-06", actor);
  ASSERT_EQ(june.lines.size(), 1u);
  EXPECT_EQ(june.lines[0].grossPaise, rupees(20'000));
  EXPECT_EQ(june.lines[0].daysInMonth, 30);
  EXPECT_EQ(salary->WorkOut(bound, "2026-07", actor).lines.at(0).grossPaise, rupees(31'000));
  // March is before the first structure: the run is still made as a draft, but with no line for
  // anyone.
  const auto march = salary->WorkOut(bound, "2026-03", actor);
  EXPECT_EQ((std::pair(march.status, march.lines.size())), (std::pair(std::string("draft"), std::size_t{0})));
  // Three saves leave two rows, because the second save for July took the place of the first.
  EXPECT_EQ(count("SELECT COUNT(*) FROM salary_structures"), 2);
  // Clinic B works the same month out: A's sheet is A's alone.
  otherClinic([&](const Ctx& b) { EXPECT_EQ(salary->Sheet(b, "2026-06", actor).status, "none"); });
}

TEST_P(SalaryDBTest, FirstWorkOutsAtOnceMakeOneRun) {
  structure(staff, "2026-04", 20'000);
  std::atomic<int> ok = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      auto [c, done] = own();
      try {
        // Each caller must get its full sheet back, whether it made the run or found it there. Any
        // exception is reported as a failure, so losing the race is no excuse for an error.
        if (salary->WorkOut(c, "2026-06", actor).lines.size() == 1) ++ok;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      done();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  // Four successes with one run and one line show that later work-outs used the same run and
  // didn't add lines beside the first one's.
  EXPECT_EQ(count("SELECT COUNT(*) FROM salary_runs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM salary_lines"), 1);
}

// A lock that commits while a work-out waits for the month's run: the work-out is refused and the
// locked lines stay as they were.
TEST_P(SalaryDBTest, AWorkOutWaitingOnALockIsRefused) {
  if (GetParam() != Backend::Postgres) GTEST_SKIP() << "SQLite writers queue at the transaction's start";
  structure(staff, "2026-04", 20'000);
  salary->WorkOut(bound, "2026-06", actor);
  // Kept to compare at the end: lines written again by the refused work-out would get higher ids.
  const auto lineId = count("SELECT MAX(id) FROM salary_lines");

  auto [locker, lockerDone] = own();
  auto tx = db->begin(locker);
  // The locker holds the run's row in its own open transaction, so the work-out below has to wait
  // for it before it can finish.
  tx.Exec(locker, "SELECT id FROM salary_runs WHERE month = '2026-06' FOR UPDATE");
  // Both are written by the worker while this thread may read them, so they are atomic.
  std::atomic<bool> refused = false, finished = false;
  std::thread worker([&] {
    auto [c, done] = own();
    try {
      salary->WorkOut(c, "2026-06", actor);
    } catch (const Error& e) {
      refused = is(e, ErrPayLocked);
    }
    finished = true;
    done();
  });
  // Until the work-out waits on the run's row.
  for (int i = 0; i < 1000 && !finished; ++i) {
    if (count("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  tx.Exec(locker, "UPDATE salary_runs SET status = 'locked' WHERE month = '2026-06'");
  // The commit frees the row and makes the new status visible together, so the work-out must look
  // at the status after its wait; one read before it would still say draft.
  tx.Commit(locker);
  // Joined before refused is checked, since the worker sets it only once its wait is over.
  worker.join();
  lockerDone();
  EXPECT_TRUE(refused);
  EXPECT_EQ(count("SELECT MAX(id) FROM salary_lines"), lineId);
  // Caught by hand rather than with EXPECT_THROW because the kind of error matters too: locking
  // again must be refused as already locked, not for some other reason.
  try {
    salary->Lock(bound, "2026-06", actor);
    ADD_FAILURE() << "a locked month was locked again";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrPayLocked)) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Both, SalaryDBTest, ::testing::Values(Backend::SQLite, Backend::Postgres), test::backendName);

}  // namespace
}  // namespace sv::service
