#include "core/time.hpp"

#include <cstring>
#include <ctime>

namespace sv {
namespace {

using namespace std::chrono;

constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};

// A time text put together in place: every form is short and of a fixed shape, and these texts
// are written for every time of every answer.
class Text {
 public:
  Text& two(int v) {
    p_[0] = char('0' + v / 10);
    p_[1] = char('0' + v % 10);
    p_ += 2;
    return *this;
  }
  // A Time reaches only from 1677 to 2262: its years always have four digits.
  Text& four(int v) {
    two(v / 100);
    return two(v % 100);
  }
  // Without leading zeros (a day of the month, an hour on the 12-hour clock, a year).
  Text& number(int v) {
    char digits[10];
    int n = 0;
    do digits[n++] = char('0' + v % 10), v /= 10;
    while (v);
    while (n) *p_++ = digits[--n];
    return *this;
  }
  Text& put(char c) {
    *p_++ = c;
    return *this;
  }
  Text& put(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
    return *this;
  }
  std::string_view view() const { return {buf_, std::size_t(p_ - buf_)}; }
  std::string str() const { return std::string(view()); }

 private:
  char buf_[48];
  char* p_ = buf_;
};

struct Civil {
  int y, mo, d, h, mi, s;
};

Civil civilUTC(sys_seconds secs) {
  auto dp = floor<days>(secs);
  year_month_day ymd{dp};
  hh_mm_ss hms{secs - dp};
  return {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), int(hms.hours().count()),
          int(hms.minutes().count()), int(hms.seconds().count())};
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// A calendar date that a Time can hold with room for any zone offset: its nanoseconds reach only
// from 1678 to 2262, and a date past them would overflow. No clinic record lies outside these years.
std::optional<sys_days> calendarDate(int y, int mo, int d) {
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok() || y < 1900 || y > 2199) return std::nullopt;
  return sys_days{ymd};
}

// "YYYY-MM-DD?HH:MM:SS" where ? is 'T', 't' or a blank (only a blank when !allowT).
std::optional<sys_seconds> parseCore(std::string_view s, bool allowT) {
  if (s.size() < 19) return std::nullopt;
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d)) return std::nullopt;
  char sep = s[10];
  if (!(sep == ' ' || (allowT && (sep == 'T' || sep == 't')))) return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) return std::nullopt;
  auto date = calendarDate(y, mo, d);
  if (!date || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return *date + hours{h} + minutes{mi} + seconds{sec};
}

// The fraction and zone after the seconds; false when something else follows.
bool parseTail(std::string_view s, nanoseconds& frac, std::optional<seconds>& offset) {
  size_t i = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    std::int64_t ns = 0;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) ns = ns * 10 + (s[i] - '0'), ++n;
      ++i;
    }
    if (i == start) return false;
    while (n < 9) ns *= 10, ++n;
    frac = nanoseconds{ns};
  }
  if (i == s.size()) return true;
  if (s[i] == ' ' && i + 1 < s.size()) ++i;
  if (s[i] == 'Z' || s[i] == 'z') {
    offset = seconds{0};
    return i + 1 == s.size();
  }
  if (s[i] != '+' && s[i] != '-') return false;
  int sign = s[i] == '-' ? -1 : 1, hh, mm = 0;
  ++i;
  if (!digits(s, i, 2, hh)) return false;
  i += 2;
  if (i < s.size() && s[i] == ':') ++i;
  if (i < s.size()) {
    if (!digits(s, i, 2, mm)) return false;
    i += 2;
  }
  if (i != s.size() || hh > 23 || mm > 59) return false;
  offset = seconds{sign * (hh * 3600 + mm * 60)};
  return true;
}

}  // namespace

namespace {

// "YYYY-MM-DD", then the separator and "HH:MM:SS".
Text& dateTime(Text& out, const Civil& c, char separator) {
  out.four(c.y).put('-').two(c.mo).put('-').two(c.d).put(separator);
  return out.two(c.h).put(':').two(c.mi).put(':').two(c.s);
}

}  // namespace

std::string SQLTime(Time t) {
  Text out;
  return dateTime(out, civilUTC(floor<seconds>(t)), ' ').str();
}

std::string HTTPDate(Time t) {
  auto secs = floor<seconds>(t);
  auto c = civilUTC(secs);
  auto wd = weekday{floor<std::chrono::days>(secs)}.c_encoding();
  Text out;
  out.put(kWeekdays[wd]).put(", ").two(c.d).put(' ').put(kMonths[c.mo - 1]).put(' ').four(c.y).put(' ');
  return out.two(c.h).put(':').two(c.mi).put(':').two(c.s).put(" GMT").str();
}

std::optional<Time> ParseSQLTime(std::string_view text) {
  if (auto core = parseCore(text, true)) {
    nanoseconds frac{0};
    std::optional<seconds> offset;
    if (parseTail(text.substr(19), frac, offset)) {
      // Without a zone only the blank-separated stored form is read, as UTC.
      if (offset || text[10] == ' ') return Time{*core + frac - offset.value_or(seconds{0})};
    }
    if (text.size() > 19 && text[10] == ' ') return Time{*core};
  }
  return std::nullopt;
}

std::int64_t localOffsetSeconds(Time t) {
  std::time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(floor<seconds>(t)));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm.tm_gmtoff;
}

LocalParts localParts(Time t) {
  auto off = localOffsetSeconds(t);
  auto secs = floor<seconds>(t);
  auto c = civilUTC(secs + seconds{off});
  return {c.y, c.mo, c.d, c.h, c.mi, c.s, (t - secs).count()};
}

std::string localSQLTime(Time t) {
  auto p = localParts(t);
  Text out;
  return dateTime(out, {p.year, p.month, p.day, p.hour, p.minute, p.second}, ' ').str();
}

std::string localSQLTime(std::string_view stored) {
  auto t = ParseSQLTime(stored);
  return t ? localSQLTime(*t) : std::string(stored);
}

std::string RFC3339FromSQL(std::string_view stored) {
  auto t = ParseSQLTime(stored);
  return t ? RFC3339(*t) : std::string();
}

namespace {

// The local midnight that begins the local calendar day `d`. The offset is the one in force at
// that midnight (read twice, so that a zone whose offset changed that day lands on its own).
Time localMidnight(sys_days d) {
  auto guess = Time{d} - seconds{localOffsetSeconds(Time{d})};
  return Time{d} - seconds{localOffsetSeconds(guess)};
}

sys_days localDate(Time t) {
  auto p = localParts(t);
  return sys_days{year{p.year} / month{unsigned(p.month)} / day{unsigned(p.day)}};
}

}  // namespace

std::string localDay(Time t) {
  auto p = localParts(t);
  Text out;
  return out.four(p.year).put('-').two(p.month).put('-').two(p.day).str();
}

Time midnight(Time t) { return localMidnight(localDate(t)); }

Time startOfToday(const Clock& clock) { return midnight(clock.now()); }

std::optional<Time> startOfDay(std::string_view text) {
  int y, mo, d;
  if (text.size() != 10 || !digits(text, 0, 4, y) || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
      !digits(text, 8, 2, d))
    return std::nullopt;
  auto date = calendarDate(y, mo, d);
  if (!date) return std::nullopt;
  return localMidnight(*date);
}

Time addDate(Time t, int years, int months, int days) {
  auto ymd = year_month_day{localDate(t)};
  auto ym = year_month{ymd.year(), ymd.month()} + std::chrono::years{years} + std::chrono::months{months};
  // A day the month does not have counts on from the month's first day: sys_days does just that.
  return localMidnight(sys_days{ym / ymd.day()} + std::chrono::days{days});
}

int weekOfMonth(Time t) { return (localParts(t).day - 1) / 7 + 1; }

std::string shortDate(Time t) {
  auto p = localParts(t);
  Text out;
  return out.put(kWeekdays[weekday{localDate(t)}.c_encoding()]).put(' ').number(p.day).put(' ').put(kMonths[p.month - 1]).str();
}

std::string dayMonth(Time t) {
  auto p = localParts(t);
  Text out;
  return out.number(p.day).put(' ').put(kMonths[p.month - 1]).str();
}

std::string clock12(Time t) {
  auto p = localParts(t);
  int h = p.hour % 12 == 0 ? 12 : p.hour % 12;
  Text out;
  return out.number(h).put(':').two(p.minute).put(p.hour < 12 ? " AM" : " PM").str();
}

std::string longDate(Time t) {
  auto p = localParts(t);
  Text out;
  return out.number(p.day).put(' ').put(kMonthNames[p.month - 1]).put(' ').number(p.year).str();
}

void appendRFC3339(std::string& out, Time t, bool fraction) {
  auto off = localOffsetSeconds(t);
  auto secs = floor<seconds>(t);
  Text text;
  dateTime(text, civilUTC(secs + seconds{off}), 'T');
  if (fraction) {
    if (auto ns = (t - secs).count()) {
      int digits = 9;
      while (ns % 10 == 0) ns /= 10, --digits;
      char f[9];
      for (int i = digits; i-- > 0; ns /= 10) f[i] = char('0' + ns % 10);
      text.put('.').put(std::string_view(f, digits));
    }
  }
  if (off == 0) {
    text.put('Z');
  } else {
    auto a = off < 0 ? -off : off;
    text.put(off < 0 ? '-' : '+').two(int(a / 3600)).put(':').two(int(a % 3600 / 60));
  }
  out.append(text.view());
}

std::string RFC3339(Time t, bool fraction) {
  std::string out;
  appendRFC3339(out, t, fraction);
  return out;
}

}  // namespace sv
