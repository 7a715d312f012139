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
// Anything else (an empty text, a date alone, an impossible date) gives nothing.
std::optional<Time> ParseSQLTime(std::string_view text);

// RFC 3339 in the local zone. `fraction` adds the nanoseconds with trailing zeros dropped (the
// form of JSON times and event stamps); without it the text ends at the seconds.
std::string RFC3339(Time t, bool fraction = false);

// The HTTP date form (IMF-fixdate) of Date, Expires and Last-Modified: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate(Time t);

// The local zone's offset from UTC at `t`, in seconds.
std::int64_t localOffsetSeconds(Time t);

// Calendar pieces of a time in the local zone (for document numbers, clinic days and the like).
struct LocalParts {
  int year, month, day, hour, minute, second;
  std::int64_t nanos;
};
LocalParts localParts(Time t);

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

}  // namespace sv
