#pragma once
// Reporting periods: a named span of whole local days that a page or report covers, and the
// stored-time bounds its queries bind. Resolving a name never fails: an unknown name is today.
// These are plain functions of the name, the dates and the moment given as now.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/record.hpp"
#include "core/time.hpp"

namespace sv::service {

struct Period {
  std::string name;
  Time from{};  // local midnight
  Time to{};    // exclusive
  std::string label;
  Optional<std::int64_t> doctorId;  // the doctor a report is narrowed to; absent for every doctor
};
BOOST_DESCRIBE_STRUCT(Period, (), (name, from, to, label, doctorId))

// The period's bounds as stored-time texts: a stored time t is in it when from <= t < to.
std::pair<std::string, std::string> Args(const Period& p);

// "today" (also for any name it does not know), "yesterday", "week" (from Monday), "month",
// "lastmonth", "lastquarter", and "custom" from the day `from` to the day `to`, both included
// ("YYYY-MM-DD"; an unreadable one falls back to today or tomorrow).
Period ResolvePeriod(std::string_view name, std::string_view from, std::string_view to, Time now);

// The rolling names of the dashboards first ("7days", "30days", "3months" of 91 days, "year"
// from 1 January), each ending with today; any other name as ResolvePeriod.
Period ResolveDashboardPeriod(std::string_view name, std::string_view from, std::string_view to, Time now);

// The period given and the one of the same length that ends where it begins, named with
// "-previous" and labelled "Previous ..."; the earlier one is for every doctor.
std::pair<Period, Period> dashPeriods(const Period& p);

// The value, or the fallback when the value is empty: a page's default period.
std::string orElse(std::string_view value, std::string_view fallback);

// The period as sheets and the report log name it, from its bounds alone: one day as "Monday,
// 14 December 2026", a longer span as "1 Dec 2026 to 14 Dec 2026".
std::string PeriodName(const Period& p);

}  // namespace sv::service
