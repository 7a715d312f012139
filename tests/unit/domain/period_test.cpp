/*
 * Checks how a period name and a moment become a range of local days, and what is derived from
 * that range: its label, its UTC bounds, the period before it and its name on a sheet. Ranges are
 * half-open, with to being the midnight after the last day. Moments are built by local() from a
 * day and a clock time, so the expected values hold only with Kolkata as the local zone, which is
 * why the tests share one fixture.
 */
#include "domain/period.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/in_kolkata.hpp"

namespace sv::service {
namespace {

class PeriodTest : public test::InKolkata {};

// A local day and clock time in Kolkata as the moment it is.
Time local(const std::string& day, const std::string& clock = "00:00") {
  // The clock is read by position, so it must be HH:MM with leading zeros. The day must be one
  // that startOfDay can read, as its result is dereferenced at once. Adding plain hours gives the
  // right clock time because India keeps no daylight saving.
  return *startOfDay(day) + std::chrono::hours(std::stoi(clock.substr(0, 2))) +
         std::chrono::minutes(std::stoi(clock.substr(3, 2)));
}

// Rolling names count today in: 7days on 15 March runs from the 9th to the 16th, exclusive. Weeks
// begin on Monday, so on Sunday the 15th the week began on the 9th, and on Monday the 16th it
// holds a single day. lastmonth and lastquarter are whole calendar units that may lie in the year
// before. Custom dates that cannot be read fall back to today.
TEST_F(PeriodTest, NamesResolveToWholeLocalDays) {
  struct Case {
    std::string now, name, from, to, wantName, wantFrom, wantTo, label;
  } cases[] = {
      // 15 March 2026 is a Sunday.
      {"2026-03-15 23:59", "7days", "", "", "7days", "2026-03-09", "2026-03-16", "Last 7 days"},
      {"2026-03-15 00:00", "3months", "", "", "3months", "2025-12-15", "2026-03-16", "Last 3 months"},
      {"2026-03-15 12:00", "year", "", "", "year", "2026-01-01", "2026-03-16", "This year"},
      {"2026-03-01 09:00", "30days", "", "", "30days", "2026-01-31", "2026-03-02", "Last 30 days"},
      {"2026-03-15 09:00", "week", "", "", "week", "2026-03-09", "2026-03-16", "This week"},
      {"2026-03-16 09:00", "week", "", "", "week", "2026-03-16", "2026-03-17", "This week"},
      {"2026-12-13 11:00", "week", "", "", "week", "2026-12-07", "2026-12-14", "This week"},
      {"2026-03-15 09:00", "yesterday", "", "", "yesterday", "2026-03-14", "2026-03-15", "Yesterday"},
      {"2026-03-15 09:00", "month", "", "", "month", "2026-03-01", "2026-03-16", "This month"},
      {"2026-01-20 09:00", "lastmonth", "", "", "lastmonth", "2025-12-01", "2026-01-01", "December 2025"},
      {"2026-02-10 09:00", "lastquarter", "", "", "lastquarter", "2025-10-01", "2026-01-01", "Oct\u2013Dec 2025"},
      {"2026-09-30 09:00", "lastquarter", "", "", "lastquarter", "2026-04-01", "2026-07-01", "Apr\u2013Jun 2026"},
      {"2026-12-20 09:00", "custom", "2026-12-01", "2026-12-14", "custom", "2026-12-01", "2026-12-15",
       "1 Dec to 14 Dec 2026"},
      {"2026-12-20 09:00", "custom", "2026-12-14", "2026-12-14", "custom", "2026-12-14", "2026-12-15",
       "14 Dec to 14 Dec 2026"},
      {"2026-12-20 09:00", "custom", "1 Dec", "someday", "custom", "2026-12-20", "2026-12-21", "20 Dec to 20 Dec 2026"},
      // Names are exact: anything else is today.
      {"2026-03-15 09:00", "Week", "", "", "today", "2026-03-15", "2026-03-16", "Today"},
      {"2026-03-15 09:00", "Year", "", "", "today", "2026-03-15", "2026-03-16", "Today"},
      {"2026-03-15 23:30", "", "", "", "today", "2026-03-15", "2026-03-16", "Today"},
  };
  for (const auto& c : cases) {
    // now is "YYYY-MM-DD HH:MM": the first ten characters are the day, and the clock starts after
    // the space.
    const auto p = ResolveDashboardPeriod(c.name, c.from, c.to, local(c.now.substr(0, 10), c.now.substr(11)));
    EXPECT_EQ(p.name, c.wantName) << c.now << " " << c.name;
    EXPECT_EQ(p.from, local(c.wantFrom)) << c.now << " " << c.name << " " << localDay(p.from);
    EXPECT_EQ(p.to, local(c.wantTo)) << c.now << " " << c.name << " " << localDay(p.to);
    EXPECT_EQ(p.label, c.label) << c.now << " " << c.name;
    EXPECT_FALSE(p.doctorId);
  }
}

TEST_F(PeriodTest, TheReportPeriodsLeaveTheRollingNamesAlone) {
  // ResolvePeriod does not know 7days and treats it like any unknown name, though
  // ResolveDashboardPeriod resolves it.
  EXPECT_EQ(ResolvePeriod("7days", "", "", local("2026-03-15", "10:00")).name, "today");
}

TEST_F(PeriodTest, ArgsAreTheStoredUTCBoundsOfTheLocalDays) {
  const auto p = ResolveDashboardPeriod("7days", "", "", local("2026-03-15", "10:00"));
  // Midnight in Kolkata is 18:30 UTC on the day before, so 9 and 16 March become 8 and 15 March.
  EXPECT_EQ(Args(p), std::make_pair(std::string("2026-03-08 18:30:00"), std::string("2026-03-15 18:30:00")));
}

TEST_F(PeriodTest, ThePreviousPeriodIsAsLongAndEndsWhereTheGivenOneBegins) {
  auto year = ResolveDashboardPeriod("year", "", "", local("2026-03-15", "10:00"));
  year.doctorId = 4;
  const auto [same, before] = dashPeriods(year);
  EXPECT_EQ(same.doctorId.value_or(0), 4);
  EXPECT_EQ(before.name, "year-previous");
  EXPECT_EQ(before.label, "Previous This year");
  // 1 January to 16 March is 31 + 28 + 15 = 74 days, and 74 days before 1 January 2026 is 19
  // October 2025.
  EXPECT_EQ(before.from, local("2025-10-19"));
  EXPECT_EQ(before.to, year.from);
  EXPECT_FALSE(before.doctorId);
  EXPECT_EQ(dashPeriods(ResolveDashboardPeriod("7days", "", "", local("2026-03-15", "10:00"))).second.label,
            "Previous Last 7 days");
}

TEST_F(PeriodTest, ThePreviousOfTheWidestPeriodBeginsOnTheCalendarsFirstDay) {
  // Three centuries are more than a Time's nanoseconds hold as a span.
  const auto widest = ResolvePeriod("custom", "1900-01-01", "2199-12-31", local("2026-03-15", "10:00"));
  EXPECT_EQ(widest.to, local("2199-12-31") + std::chrono::hours(24));
  // Going back by its full length would begin around 1600. The start is held at 1 January 1900
  // instead, which is also the end, so the previous period is empty.
  const auto before = dashPeriods(widest).second;
  EXPECT_EQ(before.from, local("1900-01-01"));
  EXPECT_EQ(before.to, local("1900-01-01"));
  // Reversed dates are not swapped. The range runs from 10 March to the midnight that begins 2
  // March, a length of minus eight days, so going back by it leads forward to the 18th.
  const auto reversed = ResolvePeriod("custom", "2026-03-10", "2026-03-01", local("2026-03-15", "10:00"));
  EXPECT_EQ(dashPeriods(reversed).second.from, local("2026-03-18"));
}

TEST_F(PeriodTest, ADefaultStandsOnlyForNothing) {
  EXPECT_EQ(orElse("", "30days"), "30days");
  EXPECT_EQ(orElse("week", "30days"), "week");
}

TEST_F(PeriodTest, SheetsNameADayInFullAndASpanByItsEnds) {
  const auto now = local("2026-12-20", "10:00");
  // The sheet shows the last day included, not the exclusive end, which here is 15 December.
  EXPECT_EQ(PeriodName(ResolvePeriod("custom", "2026-12-01", "2026-12-14", now)), "1 Dec 2026 to 14 Dec 2026");
  EXPECT_EQ(PeriodName(ResolvePeriod("custom", "2026-12-14", "2026-12-14", now)), "Monday, 14 December 2026");
  EXPECT_EQ(PeriodName(ResolvePeriod("lastquarter", "", "", local("2026-02-10"))), "1 Oct 2025 to 31 Dec 2025");
}

}  // namespace
}  // namespace sv::service
