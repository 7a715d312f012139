// Reporting periods resolved at fixed moments in Kolkata, named for sheets and files.
#include <gtest/gtest.h>

#include "domain/period.hpp"
#include "modules/reports/table.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

// These tests give their moments in UTC but expect days counted in Kolkata, 5 hours 30 minutes
// ahead, so a moment from 18:30 UTC on belongs to the next local day.
class Periods : public test::InKolkata {};

// Kolkata midnight of a day as its stored UTC text.
std::string midnightOf(std::string_view day) { return SQLTime(*startOfDay(day)); }

// Each case resolves one name at one moment. 2026-12-14 20:00 UTC is already 01:30 on the 15th in
// Kolkata, so the unknown name "Week" gives the 15th and not the 14th.
TEST_F(Periods, ResolvedFromTheirNamesAtFixedMoments) {
  struct Case {
    const char* now;  // UTC
    // The two days are given as asked, with the last one included; an empty string stands for no
    // day. A day that does not exist, such as 30 February, falls back to today like an absent one.
    const char *name, *from, *to;
    // wantTo is the day after the last one covered, because a period ends at a midnight it does
    // not include: 1 to 14 December ends at the 15th. For "30days" on 1 March, 31 January to 2
    // March is 1 + 28 + 1 = 30 days.
    const char *wantName, *wantFrom, *wantTo, *wantLabel;
  } cases[] = {
      // Sunday 13 December 2026 goes back to Monday; a Monday starts on itself.
      {"2026-12-13 06:00:00", "week", "", "", "week", "2026-12-07", "2026-12-14", "This week"},
      {"2026-12-14 06:00:00", "week", "", "", "week", "2026-12-14", "2026-12-15", "This week"},
      {"2026-02-10 06:00:00", "lastquarter", "", "", "lastquarter", "2025-10-01", "2026-01-01", "Oct\u2013Dec 2025"},
      {"2026-08-10 06:00:00", "lastquarter", "", "", "lastquarter", "2026-04-01", "2026-07-01", "Apr\u2013Jun 2026"},
      {"2026-01-20 06:00:00", "lastmonth", "", "", "lastmonth", "2025-12-01", "2026-01-01", "December 2025"},
      {"2026-12-20 06:00:00", "custom", "2026-12-01", "2026-12-14", "custom", "2026-12-01", "2026-12-15",
       "1 Dec to 14 Dec 2026"},
      {"2026-12-20 06:00:00", "custom", "2026-12-14", "2026-12-14", "custom", "2026-12-14", "2026-12-15",
       "14 Dec to 14 Dec 2026"},
      {"2026-12-20 06:00:00", "custom", "2026-02-30", "", "custom", "2026-12-20", "2026-12-21", "20 Dec to 20 Dec 2026"},
      // Names are matched exactly: capitals are not known and give today.
      {"2026-12-14 20:00:00", "Week", "", "", "today", "2026-12-15", "2026-12-16", "Today"},
      {"2026-12-14 06:00:00", "Year", "", "", "today", "2026-12-14", "2026-12-15", "Today"},
      {"2026-12-14 06:00:00", "", "", "", "today", "2026-12-14", "2026-12-15", "Today"},
      // The dashboards' rolling names.
      {"2026-03-15 01:00:00", "7days", "", "", "7days", "2026-03-09", "2026-03-16", "Last 7 days"},
      {"2026-03-15 17:00:00", "3months", "", "", "3months", "2025-12-15", "2026-03-16", "Last 3 months"},
      {"2026-03-15 06:00:00", "year", "", "", "year", "2026-01-01", "2026-03-16", "This year"},
      {"2026-03-01 06:00:00", "30days", "", "", "30days", "2026-01-31", "2026-03-02", "Last 30 days"},
  };
  for (const auto& c : cases) {
    const auto p = ResolveDashboardPeriod(c.name, c.from, c.to, test::at(c.now));
    EXPECT_EQ(p.name, c.wantName) << c.name << " at " << c.now;
    // Both sides are turned into stored UTC text, so a failed check prints readable times.
    EXPECT_EQ(SQLTime(p.from), midnightOf(c.wantFrom)) << c.name << " at " << c.now;
    EXPECT_EQ(SQLTime(p.to), midnightOf(c.wantTo)) << c.name << " at " << c.now;
    EXPECT_EQ(p.label, c.wantLabel) << c.name << " at " << c.now;
    // Resolving a name never picks a doctor in these cases; a caller that wants one sets it
    // afterwards, as the next test does.
    EXPECT_FALSE(p.doctorId.has_value());
  }
}

// The year so far runs from 1 January to 16 March, not included: 31 + 28 + 15 = 74 days. Counting
// 74 days back from 1 January gives 19 October (13 + 30 + 31).
TEST_F(Periods, ThePreviousPeriodIsAsLongAndEndsWhereTheGivenOneBegins) {
  auto year = ResolveDashboardPeriod("year", "", "", test::at("2026-03-15 06:00:00"));
  // Set by hand to show that the given period keeps its doctor while the previous one comes back
  // without any.
  year.doctorId = 4;
  const auto [same, before] = dashPeriods(year);
  EXPECT_EQ(same.doctorId.value_or(0), 4);
  EXPECT_EQ(before.name, "year-previous");
  EXPECT_EQ(before.label, "Previous This year");
  EXPECT_EQ(SQLTime(before.from), midnightOf("2025-10-19"));
  // The earlier period's end is the later one's start. As the end is not included, no moment falls
  // in both or between them.
  EXPECT_EQ(before.to, year.from);
  EXPECT_FALSE(before.doctorId.has_value());
  // The prefix goes before the period's label and not its name, hence "Last 7 days" and not
  // "7days".
  EXPECT_EQ(dashPeriods(ResolveDashboardPeriod("7days", "", "", test::at("2026-03-15 06:00:00"))).second.label,
            "Previous Last 7 days");
}

TEST_F(Periods, ADefaultStandsOnlyForNothing) {
  EXPECT_EQ(orElse("", "30days"), "30days");
  EXPECT_EQ(orElse("week", "30days"), "week");
}

TEST_F(Periods, NamedOnSheetsAndInFileNames) {
  const auto now = test::at("2026-12-20 06:00:00");
  const auto span = ResolvePeriod("custom", "2026-12-01", "2026-12-14", now);
  // The same day at both ends makes a period of one day, which is named by its weekday and gives a
  // file name with a single date.
  const auto day = ResolvePeriod("custom", "2026-12-14", "2026-12-14", now);
  EXPECT_EQ(PeriodName(span), "1 Dec 2026 to 14 Dec 2026");
  EXPECT_EQ(PeriodName(day), "Monday, 14 December 2026");
  const Table revenue{.key = "revenue"}, op{.key = "op"};
  EXPECT_EQ(ReportFileName(revenue, "csv", {.period = span}, now), "revenue-2026-12-01-to-2026-12-14.csv");
  EXPECT_EQ(ReportFileName(op, "pdf", {.period = day}, now), "op-2026-12-14.pdf");
  // A snapshot carries today's date whatever was asked; a forward span its own last day.
  EXPECT_EQ(ReportFileName(Table{.key = "owes", .now = true}, "csv", {.period = span}, now), "owes-2026-12-20.csv");
  // Unlike a period's end, coversTo is the last day itself: 20 December is printed as it stands,
  // while the asked day's own end, the 15th, is not printed.
  EXPECT_EQ(ReportFileName(Table{.key = "follow-ups", .coversTo = *startOfDay("2026-12-20")}, "csv",
                           {.period = day}, now),
            "follow-ups-2026-12-14-to-2026-12-20.csv");
}

}  // namespace
}  // namespace sv::service
