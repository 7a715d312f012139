/*
 * Turns a period's name, or a pair of typed dates, into a span of local days with a label. A span
 * is half-open: it runs from the midnight that starts its first day up to the midnight after its
 * last, so texts that name the last day step back one day from the end. The dashboard resolver
 * tries its own names first and hands the others to the general one; the resulting period can then
 * be paired with the one before it or put into words.
 */
#include "domain/period.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

namespace sv::service {

namespace {

// "March 2026" and "Mar": the month names of a local day, taken from the one formatter of each.
std::string monthYear(Time t) {
  auto s = longDate(t);
  return s.substr(s.find(' ') + 1);
}
std::string shortMonth(Time t) {
  auto s = dayMonth(t);
  return s.substr(s.find(' ') + 1);
}

// Sunday 0 to Saturday 6.
int weekday(Time t) {
  const auto p = localParts(t);
  using namespace std::chrono;
  return static_cast<int>(
      std::chrono::weekday(sys_days(year{p.year} / p.month / p.day)).c_encoding());
}

Time dayBefore(Time t) { return addDate(t, 0, 0, -1); }

// "14 Dec 2026".
std::string dayMonthYear(Time t) { return fmt::format("{} {}", dayMonth(t), localParts(t).year); }

// The days include today, as the span is counted back from tomorrow's midnight: on 14 March, 7
// days run from 8 March up to 15 March.
struct Rolling {
  std::string_view name;
  int days;
  std::string_view label;
};
constexpr std::array<Rolling, 3> dashboardPeriods{{
    {"7days", 7, "Last 7 days"},
    {"30days", 30, "Last 30 days"},
    {"3months", 91, "Last 3 months"},
}};

}  // namespace

std::pair<std::string, std::string> Args(const Period& p) { return {SQLTime(p.from), SQLTime(p.to)}; }

Period ResolvePeriod(std::string_view name, std::string_view from, std::string_view to, Time now) {
  const Time today = midnight(now);
  const Time tomorrow = addDate(today, 0, 0, 1);
  const auto lp = localParts(now);
  // On the 14th this steps back 13 days, to the 1st.
  const Time firstOfMonth = addDate(today, 0, 0, 1 - lp.day);
  Period p{.name = std::string(name)};
  if (name == "yesterday") {
    p.from = dayBefore(today);
    p.to = today;
    p.label = "Yesterday";
  } else if (name == "week") {
    // Weeks start on Monday: Monday (1) steps back 0 days, Wednesday (3) 2 and Sunday (0) 6.
    p.from = addDate(today, 0, 0, -((weekday(now) + 6) % 7));
    p.to = tomorrow;
    p.label = "This week";
  } else if (name == "month") {
    p.from = firstOfMonth;
    p.to = tomorrow;
    p.label = "This month";
  } else if (name == "lastmonth") {
    // Counting months from the 1st avoids a day, such as the 31st, that the earlier month may
    // lack.
    p.from = addDate(firstOfMonth, 0, -1, 0);
    p.to = firstOfMonth;
    p.label = monthYear(p.from);
  } else if (name == "lastquarter") {
    // The first month of the current quarter: May gives (5 - 1) / 3 * 3 + 1 = 4, so the last
    // quarter is January up to 1 April.
    const int quarterMonth = (lp.month - 1) / 3 * 3 + 1;
    const Time q = addDate(firstOfMonth, 0, quarterMonth - lp.month, 0);
    p.from = addDate(q, 0, -3, 0);
    p.to = q;
    // The year is that of the quarter's last day, so in February 2026 the label ends in 2025.
    p.label = fmt::format("{}\u2013{} {}", shortMonth(p.from), shortMonth(dayBefore(q)), localParts(dayBefore(q)).year);
  } else if (name == "custom") {
    auto first = startOfDay(from);
    auto last = startOfDay(to);
    p.from = first ? *first : today;
    // The typed last day is included, hence the added day. A date that cannot be read falls back
    // to today.
    p.to = last ? addDate(*last, 0, 0, 1) : tomorrow;
    const Time shown = dayBefore(p.to);
    p.label = fmt::format("{} to {}", dayMonth(p.from), dayMonthYear(shown));
  } else {
    // An unknown name is replaced too, so the period's name agrees with its dates.
    p.name = "today";
    p.from = today;
    p.to = tomorrow;
    p.label = "Today";
  }
  return p;
}

Period ResolveDashboardPeriod(std::string_view name, std::string_view from, std::string_view to, Time now) {
  const Time tomorrow = addDate(midnight(now), 0, 0, 1);
  for (const auto& r : dashboardPeriods) {
    if (name != r.name) continue;
    return Period{.name = std::string(name), .from = addDate(tomorrow, 0, 0, -r.days), .to = tomorrow,
                  .label = std::string(r.label)};
  }
  if (name == "year") {
    // On 14 March the steps are -2 months and -13 days, which gives 1 January.
    const auto lp = localParts(now);
    return Period{.name = "year", .from = addDate(midnight(now), 0, 1 - lp.month, 1 - lp.day), .to = tomorrow,
                  .label = "This year"};
  }
  return ResolvePeriod(name, from, to, now);
}

// The earlier period is as long as the given one and ends where it begins: 8 to 14 March is paired
// with 1 to 7 March.
std::pair<Period, Period> dashPeriods(const Period& p) {
  // In whole seconds: a span of centuries is past what a Time's nanoseconds hold. The earlier
  // period begins no sooner than the first day the calendar knows.
  using std::chrono::seconds;
  const auto from = std::chrono::floor<seconds>(p.from);
  const auto first = std::chrono::floor<seconds>(*startOfDay("1900-01-01"));
  const auto earlier = std::max(from - (std::chrono::floor<seconds>(p.to) - from), first);
  return {p, Period{.name = p.name + "-previous", .from = Time(earlier), .to = p.from, .label = "Previous " + p.label}};
}

std::string orElse(std::string_view value, std::string_view fallback) {
  return std::string(value.empty() ? fallback : value);
}

std::string PeriodName(const Period& p) {
  static constexpr std::array<std::string_view, 7> weekdays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                            "Thursday", "Friday", "Saturday"};
  const Time last = dayBefore(p.to);
  // A single day has its last day equal to its start, and is named with its weekday.
  if (last <= p.from) return fmt::format("{}, {}", weekdays[weekday(p.from)], longDate(p.from));
  return fmt::format("{} to {}", dayMonthYear(p.from), dayMonthYear(last));
}

}  // namespace sv::service
