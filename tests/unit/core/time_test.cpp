#include "core/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace sv {
namespace {

class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
  }
};

TEST_F(TimeTest, ParseSQLTimeForms) {
  struct Case {
    const char* text;
    const char* utc;  // SQLTime of the result, or nullptr when refused
    long long nanos = 0;
  } cases[] = {
      {"2026-03-01 04:30:00", "2026-03-01 04:30:00"},
      {"2026-03-01 04:30:00.125", "2026-03-01 04:30:00", 125000000},
      {"2026-03-01T10:00:00+05:30", "2026-03-01 04:30:00"},
      {"2026-03-01T04:30:00Z", "2026-03-01 04:30:00"},
      {"2026-03-01T04:30:00.5Z", "2026-03-01 04:30:00", 500000000},
      // A stored text with an offset after the seconds is read with its offset.
      {"2026-03-01 10:00:00+05:30", "2026-03-01 04:30:00"},
      {"2026-03-01 10:00:00.123456789+05:30", "2026-03-01 04:30:00", 123456789},
      {"2026-03-01 10:00:00 +0530", "2026-03-01 04:30:00"},
      {"2026-03-01 04:30:00-01:00", "2026-03-01 05:30:00"},
      // Other trailing text: the first 19 characters as UTC.
      {"2026-03-01 04:30:00 UTC", "2026-03-01 04:30:00"},
      {"", nullptr},
      {"2026-03-01", nullptr},
      {"2026-02-30 10:00:00", nullptr},
      {"2026-03-01 24:00:00", nullptr},
      {"2026-03-01T10:00:00", nullptr},
      // Years a time cannot hold without overflowing are refused, not wrapped.
      {"9999-12-31 23:59:59", nullptr},
      {"1600-01-01 00:00:00", nullptr},
      {"2199-12-31 23:59:59", "2199-12-31 23:59:59"},
      {"not a time at all, honestly", nullptr},
  };
  for (auto& c : cases) {
    auto t = ParseSQLTime(c.text);
    if (!c.utc) {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(SQLTime(*t), c.utc) << c.text;
    EXPECT_EQ((*t - std::chrono::floor<std::chrono::seconds>(*t)).count(), c.nanos) << c.text;
  }
}

TEST_F(TimeTest, RFC3339InTheLocalZone) {
  auto t = *ParseSQLTime("2026-12-31 20:00:00.120");
  EXPECT_EQ(RFC3339(t), "2027-01-01T01:30:00+05:30");
  EXPECT_EQ(RFC3339(t, true), "2027-01-01T01:30:00.12+05:30");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(RFC3339(t), "2026-12-31T20:00:00Z");
  setenv("TZ", "America/St_Johns", 1);  // a negative, non-whole-hour offset
  tzset();
  EXPECT_EQ(RFC3339(t), "2026-12-31T16:30:00-03:30");
}

// A stored text as an answer shows it: read as ParseSQLTime reads it, then RFC 3339 in the
// local zone without fraction; a text that does not read shows as no time, never as itself
// (unlike localSQLTime, which gives such a text back).
TEST_F(TimeTest, RFC3339FromSQLShowsAStoredTimeOrNone) {
  struct Case {
    const char* stored;
    const char* shown;
  } cases[] = {
      {"2026-03-01 04:30:00", "2026-03-01T10:00:00+05:30"},
      {"2026-03-01 04:30:00.999", "2026-03-01T10:00:00+05:30"},  // the fraction is dropped, not rounded
      {"2026-03-01 10:00:00+05:30", "2026-03-01T10:00:00+05:30"},
      {"2026-03-01T04:30:00Z", "2026-03-01T10:00:00+05:30"},
      {"2026-12-31 18:30:00", "2027-01-01T00:00:00+05:30"},  // the local day, not the stored one
      {"", ""},
      {"2026-03-01", ""},
      {"2026-02-30 10:00:00", ""},
      {"9999-12-31 23:59:59", ""},
      {"yesterday", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RFC3339FromSQL(c.stored), c.shown) << c.stored;
}

// Every text form of a time, byte for byte, in three zones: Kolkata's of today and of 1900 (an
// offset with seconds, which the texts cut to minutes), UTC, and St John's (negative, with
// summer time).
TEST_F(TimeTest, EveryTextFormOfATime) {
  struct Case {
    const char* zone;
    const char* stored;  // UTC, read by ParseSQLTime
    const char* rfc, *rfcFraction, *sql, *http, *day, *shortDate, *dayMonth, *clock, *longDate;
    const char* localSql = nullptr;  // the stored form in the zone
  } cases[] = {
      {"Asia/Kolkata", "2026-03-01 04:30:00", "2026-03-01T10:00:00+05:30", "2026-03-01T10:00:00+05:30",
       "2026-03-01 04:30:00", "Sun, 01 Mar 2026 04:30:00 GMT", "2026-03-01", "Sun 1 Mar", "1 Mar", "10:00 AM",
       "1 March 2026", "2026-03-01 10:00:00"},
      {"Asia/Kolkata", "2026-03-01 04:30:00.000000001", "2026-03-01T10:00:00+05:30",
       "2026-03-01T10:00:00.000000001+05:30", "2026-03-01 04:30:00", "Sun, 01 Mar 2026 04:30:00 GMT", "2026-03-01",
       "Sun 1 Mar", "1 Mar", "10:00 AM", "1 March 2026", "2026-03-01 10:00:00"},
      {"Asia/Kolkata", "2026-10-10 06:35:09.123456789", "2026-10-10T12:05:09+05:30",
       "2026-10-10T12:05:09.123456789+05:30", "2026-10-10 06:35:09", "Sat, 10 Oct 2026 06:35:09 GMT", "2026-10-10",
       "Sat 10 Oct", "10 Oct", "12:05 PM", "10 October 2026", "2026-10-10 12:05:09"},
      {"Asia/Kolkata", "2026-07-31 18:29:59.010", "2026-07-31T23:59:59+05:30", "2026-07-31T23:59:59.01+05:30",
       "2026-07-31 18:29:59", "Fri, 31 Jul 2026 18:29:59 GMT", "2026-07-31", "Fri 31 Jul", "31 Jul", "11:59 PM",
       "31 July 2026", "2026-07-31 23:59:59"},
      {"Asia/Kolkata", "2199-12-31 23:59:59.5", "2200-01-01T05:29:59+05:30", "2200-01-01T05:29:59.5+05:30",
       "2199-12-31 23:59:59", "Tue, 31 Dec 2199 23:59:59 GMT", "2200-01-01", "Wed 1 Jan", "1 Jan", "5:29 AM",
       "1 January 2200", "2200-01-01 05:29:59"},
      {"Asia/Kolkata", "1900-01-01 00:00:00", "1900-01-01T05:21:10+05:21", "1900-01-01T05:21:10+05:21",
       "1900-01-01 00:00:00", "Mon, 01 Jan 1900 00:00:00 GMT", "1900-01-01", "Mon 1 Jan", "1 Jan", "5:21 AM",
       "1 January 1900", "1900-01-01 05:21:10"},
      {"UTC", "1969-12-31 23:59:59.75", "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.75Z", "1969-12-31 23:59:59",
       "Wed, 31 Dec 1969 23:59:59 GMT", "1969-12-31", "Wed 31 Dec", "31 Dec", "11:59 PM", "31 December 1969", "1969-12-31 23:59:59"},
      {"UTC", "2026-04-05 00:05:00", "2026-04-05T00:05:00Z", "2026-04-05T00:05:00Z", "2026-04-05 00:05:00",
       "Sun, 05 Apr 2026 00:05:00 GMT", "2026-04-05", "Sun 5 Apr", "5 Apr", "12:05 AM", "5 April 2026", "2026-04-05 00:05:00"},
      {"America/St_Johns", "2026-01-15 13:00:00.100", "2026-01-15T09:30:00-03:30", "2026-01-15T09:30:00.1-03:30",
       "2026-01-15 13:00:00", "Thu, 15 Jan 2026 13:00:00 GMT", "2026-01-15", "Thu 15 Jan", "15 Jan", "9:30 AM",
       "15 January 2026", "2026-01-15 09:30:00"},
      {"America/St_Johns", "2026-06-01 02:00:00", "2026-05-31T23:30:00-02:30", "2026-05-31T23:30:00-02:30",
       "2026-06-01 02:00:00", "Mon, 01 Jun 2026 02:00:00 GMT", "2026-05-31", "Sun 31 May", "31 May", "11:30 PM",
       "31 May 2026", "2026-05-31 23:30:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.stored);
    setenv("TZ", c.zone, 1);
    tzset();
    auto t = *ParseSQLTime(c.stored);
    EXPECT_EQ(RFC3339(t), c.rfc);
    EXPECT_EQ(RFC3339(t, true), c.rfcFraction);
    EXPECT_EQ(SQLTime(t), c.sql);
    EXPECT_EQ(HTTPDate(t), c.http);
    EXPECT_EQ(localDay(t), c.day);
    EXPECT_EQ(shortDate(t), c.shortDate);
    EXPECT_EQ(dayMonth(t), c.dayMonth);
    EXPECT_EQ(clock12(t), c.clock);
    EXPECT_EQ(longDate(t), c.longDate);
    EXPECT_EQ(localSQLTime(t), c.localSql);
    EXPECT_EQ(localSQLTime(std::string_view(c.stored)), c.localSql);
    EXPECT_EQ(RFC3339FromSQL(c.stored), c.rfc);
    // Appended after what the buffer holds, as the JSON writer uses it.
    std::string out = "at ";
    appendRFC3339(out, t, true);
    EXPECT_EQ(out, std::string("at ") + c.rfcFraction);
  }
}

TEST_F(TimeTest, HTTPDateIsUTCWhateverTheZone) {
  struct Case {
    const char* stored;
    const char* http;
  } cases[] = {
      {"1994-11-06 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"2026-12-31 20:00:00.999", "Thu, 31 Dec 2026 20:00:00 GMT"},  // the fraction is dropped
      {"2028-02-29 00:00:00", "Tue, 29 Feb 2028 00:00:00 GMT"},
  };
  for (auto& c : cases) EXPECT_EQ(HTTPDate(*ParseSQLTime(c.stored)), c.http) << c.stored;
}

TEST_F(TimeTest, LocalPartsFollowTheZone) {
  auto p = localParts(*ParseSQLTime("2026-12-31 20:00:00.005"));
  EXPECT_EQ(p.year, 2027);
  EXPECT_EQ(p.month, 1);
  EXPECT_EQ(p.day, 1);
  EXPECT_EQ(p.hour, 1);
  EXPECT_EQ(p.minute, 30);
  EXPECT_EQ(p.nanos, 5000000);
}

TEST_F(TimeTest, TheClinicCalendarFollowsTheLocalDay) {
  // 2026-03-04 19:00 UTC is already 5 March, 00:30 in Kolkata: the day, its midnight and every
  // text belong to the local day, not to the UTC one.
  struct Case {
    const char* utc;
    const char* day;
    const char* midnightUTC;
    int week;
    const char* shortDate;
    const char* clock;
    const char* longDate;
  } cases[] = {
      {"2026-03-04 19:00:00", "2026-03-05", "2026-03-04 18:30:00", 1, "Thu 5 Mar", "12:30 AM", "5 March 2026"},
      {"2026-03-04 18:29:59", "2026-03-04", "2026-03-03 18:30:00", 1, "Wed 4 Mar", "11:59 PM", "4 March 2026"},
      {"2026-03-08 06:30:00", "2026-03-08", "2026-03-07 18:30:00", 2, "Sun 8 Mar", "12:00 PM", "8 March 2026"},
      {"2026-03-21 04:00:00", "2026-03-21", "2026-03-20 18:30:00", 3, "Sat 21 Mar", "9:30 AM", "21 March 2026"},
      {"2026-03-29 10:05:00", "2026-03-29", "2026-03-28 18:30:00", 5, "Sun 29 Mar", "3:35 PM", "29 March 2026"},
      {"2025-12-31 18:30:00", "2026-01-01", "2025-12-31 18:30:00", 1, "Thu 1 Jan", "12:00 AM", "1 January 2026"},
  };
  for (const auto& c : cases) {
    auto t = *ParseSQLTime(c.utc);
    SCOPED_TRACE(c.utc);
    EXPECT_EQ(localDay(t), c.day);
    EXPECT_EQ(SQLTime(midnight(t)), c.midnightUTC);
    EXPECT_EQ(SQLTime(*startOfDay(c.day)), c.midnightUTC);
    EXPECT_EQ(weekOfMonth(t), c.week);
    EXPECT_EQ(shortDate(t), c.shortDate);
    EXPECT_EQ(clock12(t), c.clock);
    EXPECT_EQ(longDate(t), c.longDate);
  }
  struct Fixed final : Clock {
    Time now() const override { return *ParseSQLTime("2026-03-04 19:00:00"); }
  } clock;
  EXPECT_EQ(SQLTime(startOfToday(clock)), "2026-03-04 18:30:00");
  for (const char* bad : {"", "2026-3-05", "2026-02-30", "2026-03-05 10:00:00", "05-03-2026", "2026/03/05", "9999-12-31", "1677-01-01"})
    EXPECT_FALSE(startOfDay(bad)) << bad;
}

TEST_F(TimeTest, DatesAddUpOnTheCalendarRollingPastAMonthsEnd) {
  struct Case {
    const char* from;
    int years, months, days;
    const char* to;
  } cases[] = {
      {"2025-08-31", 0, 6, 0, "2026-03-03"},   // February 2026 has 28 days
      {"2023-08-31", 0, 6, 0, "2024-03-02"},   // and February 2024 has 29
      {"2024-02-29", 1, 0, 0, "2025-03-01"},
      {"2024-02-29", 4, 0, 0, "2028-02-29"},
      {"2026-01-31", 0, 1, 0, "2026-03-03"},
      {"2026-03-05", 0, 0, 42, "2026-04-16"},
      {"2026-12-20", 0, 0, 14, "2027-01-03"},
      {"2026-11-30", 0, 16, 0, "2028-03-30"},
      {"2025-10-31", 0, 0, 0, "2025-10-31"},
      {"2010-05-15", 16, 0, 0, "2026-05-15"},
      {"2026-01-31", 0, 1, 1, "2026-03-04"},  // the months first, then the days
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto t = addDate(*startOfDay(c.from), c.years, c.months, c.days);
    EXPECT_EQ(localDay(t), c.to);
    EXPECT_EQ(t, *startOfDay(c.to));  // a local midnight
  }
  // From any time of the day, the local day counts.
  EXPECT_EQ(localDay(addDate(*ParseSQLTime("2026-03-04 19:00:00"), 0, 0, 1)), "2026-03-06");
}

TEST_F(TimeTest, MidnightTakesTheOffsetInForceThatNight) {
  // London moves from GMT to BST at 01:00 UTC on 29 March 2026: that day begins at 00:00 GMT,
  // the next at 23:00 UTC the evening before.
  setenv("TZ", "Europe/London", 1);
  tzset();
  EXPECT_EQ(SQLTime(midnight(*ParseSQLTime("2026-03-29 12:00:00"))), "2026-03-29 00:00:00");
  EXPECT_EQ(SQLTime(midnight(*ParseSQLTime("2026-03-30 12:00:00"))), "2026-03-29 23:00:00");
  EXPECT_EQ(SQLTime(*startOfDay("2026-03-30")), "2026-03-29 23:00:00");
}

}  // namespace
}  // namespace sv
