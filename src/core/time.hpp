#pragma once
// Time texts. Stored times are UTC text "YYYY-MM-DD HH:MM:SS"; JSON and logs carry RFC 3339 in
// the local zone of the process (the clinic's zone, Asia/Kolkata on a clinic PC). One formatter
// for each form lives here.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sv {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The stored text of a time: UTC, "YYYY-MM-DD HH:MM:SS", no fraction, no zone.
std::string SQLTime(Time t);

// Reads a stored or RFC 3339 time. Accepted, first that fits:
//  - RFC 3339 ("T" or a blank between date and time), with or without a fraction; its offset
//    ("Z", "+05:30", "+0530", optionally after a blank) is honoured;
//  - "YYYY-MM-DD HH:MM:SS" with an optional fraction and no zone, taken as UTC;
//  - a longer text whose first 19 characters are such a time followed by other text: those 19
//    characters as UTC.
// Anything else (an empty text, a date alone, an impossible date, a year outside 1900–2199)
// gives nothing.
std::optional<Time> ParseSQLTime(std::string_view text);

// RFC 3339 in the local zone. `fraction` adds the nanoseconds with trailing zeros dropped (the
// form of JSON times and event stamps); without it the text ends at the seconds.
std::string RFC3339(Time t, bool fraction = false);
// The same text appended to `out`: what the JSON writer puts straight into an answer.
void appendRFC3339(std::string& out, Time t, bool fraction = false);

// The HTTP date form (IMF-fixdate) of Date, Expires and Last-Modified: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate(Time t);

// The local zone's offset from UTC at `t`, in seconds.
std::int64_t localOffsetSeconds(Time t);

// The clock, injectable so that loops, expiries and document numbers are testable.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time now() const override { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }
};

// The one system clock that services default to when given none.
inline const SystemClock systemClock;

// Calendar pieces of a time in the local zone (for document numbers, clinic days and the like).
struct LocalParts {
  int year, month, day, hour, minute, second;
  std::int64_t nanos;
};
LocalParts localParts(Time t);

// The stored form "YYYY-MM-DD HH:MM:SS" in the local zone: what an answer that carries the stored
// form shows, so that its day is the clinic's. The second reads a stored text first (one that
// does not read is given back as it is).
std::string localSQLTime(Time t);
std::string localSQLTime(std::string_view stored);

// A stored text (anything ParseSQLTime reads) as RFC 3339 in the local zone, without fraction:
// the form of a stored time in an answer. Empty when the text does not read, so that an empty
// or damaged column shows as no time rather than as text a client would try to parse.
std::string RFC3339FromSQL(std::string_view stored);

// The clinic's calendar and clock, in the local zone. A clinic day runs from one local midnight
// to the next.

// The local day of `t` as "YYYY-MM-DD".
std::string localDay(Time t);
// The local midnight that begins the day of `t`.
Time midnight(Time t);
// The local midnight that begins today on `clock`.
Time startOfToday(const Clock& clock);
// The local midnight that begins the day "YYYY-MM-DD"; nothing when the text is not such a day
// or its year lies outside 1900–2199.
std::optional<Time> startOfDay(std::string_view day);
// The local midnight `years` and `months` and then `days` after the local day of `t`, counted on
// the calendar: a day past the end of the month reached rolls over into the next month (31 August
// and six months is 3 March, or 2 March when that February has 29 days; 29 February and a year is
// 1 March).
Time addDate(Time t, int years, int months, int days);
// The week of the month of the local day of `t`: days 1-7 are week 1, 8-14 week 2, ... 29-31 week 5.
int weekOfMonth(Time t);
// "Tue 5 Mar": short weekday, day of the month without a leading zero, short month.
std::string shortDate(Time t);
// "5 Mar": day of the month without a leading zero and the short month.
std::string dayMonth(Time t);
// "9:30 AM": the hour on the 12-hour clock without a leading zero, two-digit minutes, AM or PM.
std::string clock12(Time t);
// "5 March 2026": day of the month without a leading zero, the month's full name, the year.
std::string longDate(Time t);

}  // namespace sv
