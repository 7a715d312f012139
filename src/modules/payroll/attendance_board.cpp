// What the attendance shows: the day board of everyone's shift, punches and status, each
// person's own month, and the muster roll of the whole staff for the report shelf.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "modules/payroll/attendance.hpp"
#include "modules/payroll/queries.hpp"
#include "modules/payroll/staff_settings.hpp"
#include "pdf/report_table.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

using std::chrono::minutes;

// A time the attendance stored; one that does not read is a fault of the row, not "no time".
Time storedAttendanceTime(std::string_view text) {
  const auto t = ParseSQLTime(text);
  if (!t) throw Error(fmt::format("an attendance time that does not read: {}", quote(text)));
  return *t;
}

std::string clockTime(Time t) {
  const auto p = localParts(t);
  return fmt::format("{:02}:{:02}", p.hour, p.minute);
}

// Takes the date from the local parts of the moment, because counting whole UTC days could land on
// the neighbouring date where local midnight is not UTC midnight.
std::chrono::year_month_day calendarDay(Time localMidnight) {
  const auto p = localParts(localMidnight);
  return {std::chrono::year(p.year), std::chrono::month(static_cast<unsigned>(p.month)),
          std::chrono::day(static_cast<unsigned>(p.day))};
}

// The cast cuts toward zero, so 10 min 59 s is 10 and anything under a minute either way is 0.
std::int64_t wholeMinutes(std::chrono::nanoseconds d) { return std::chrono::duration_cast<minutes>(d).count(); }

// Minutes are left out of the answer when there are none.
Optional<std::int64_t> someMinutes(std::int64_t n) {
  return n ? Optional<std::int64_t>(n) : Optional<std::int64_t>();
}

// The first case that fits wins, so a known via hides the source. A plain pin punch gives an empty
// label, and Day then tries the person's next punch.
std::string viaLabel(const BoardPunch& p) {
  if (p.via == "point") return p.pointName.empty() ? "a point" : p.pointName;
  if (p.via == "device") return p.deviceName.empty() ? "a device" : p.deviceName;
  if (p.via == "phone") return "own phone \u00b7 clinic network";
  if (p.source != "pin") return "put right";
  return "";
}

// Name order by bytes, so that both databases list alike whatever their collation.
void byName(std::vector<StaffLine>& people) {
  std::sort(people.begin(), people.end(),
            [](const StaffLine& a, const StaffLine& b) { return std::tie(a.name, a.id) < std::tie(b.name, b.id); });
}

}  // namespace

// Nothing comes back unless both clock texts read. An end at or before the start belongs to the
// next day: 22:00 to 06:00 ends at 06:00 tomorrow, and 08:00 to 08:00 lasts a whole day.
std::optional<std::pair<Time, Time>> shiftTimes(const Shift& s, Time day) {
  const auto starts = clock(s.starts), ends = clock(s.ends);
  if (!starts || !ends) return std::nullopt;
  const Time start = day + minutes(*starts);
  Time end = day + minutes(*ends);
  if (end <= start) end = addDate(day, 0, 0, 1) + minutes(*ends);
  return std::pair{start, end};
}

// Everything the rows need is loaded first and keyed by staff id, so the loop over people runs no
// queries. A status is settled in a fixed order: punches, then leave, then the weekly off, then
// the shift's hours. Someone on leave who punched in is therefore shown by the punches.
AttendanceDay Attendance::Day(const Ctx& ctx, std::string_view dayText, const LeaveMap& onLeave) const {
  const Time now = clock_->now();
  // A day that does not read falls back to today, where monthRange refuses a bad month.
  const Time date = startOfDay(dayText).value_or(midnight(now));
  AttendanceDay out{.day = localDay(date)};

  auto people = db_->All(ctx, q::board_people);
  byName(people);
  std::map<std::int64_t, std::vector<BoardPunch>> punches;
  // Each person's list keeps the order of the query, and the code below takes front() as the first
  // arrival and back() as the latest punch, so that query has to return punches in time order.
  for (auto& p : db_->All(ctx, q::board_punches, out.day)) punches[p.staffId].push_back(std::move(p));
  std::map<std::int64_t, Shift> shifts;
  for (auto& s : settings_->Get(ctx).shifts)
    if (s.id) shifts.emplace(s.id, std::move(s));
  std::map<std::int64_t, std::int64_t> assigned;
  for (const auto& a : db_->All(ctx, q::board_assigned_shifts)) assigned.emplace(a.staffId, a.shiftId);
  const auto offs = WeeklyOffs(ctx, *db_);
  const auto calendar = calendarDay(date);

  for (const auto& person : people) {
    DayRow row{.staffId = person.id, .name = person.name, .role = person.role};
    const auto found = punches.find(person.id);
    const std::vector<BoardPunch> none;
    const auto& mine = found == punches.end() ? none : found->second;

    // The assigned shift decides the status; a punch's own shift is only shown.
    const Shift* shift = nullptr;
    bool own = false;
    if (const auto a = assigned.find(person.id); a != assigned.end())
      if (const auto s = shifts.find(a->second); s != shifts.end()) {
        shift = &s->second;
        own = true;
      }
    // Reached also when the assigned shift is no longer among the settings. The shift found here
    // fills the row's name and hours, but own stays false.
    if (!shift && !mine.empty() && mine.front().shiftId)
      if (const auto s = shifts.find(mine.front().shiftId); s != shifts.end()) shift = &s->second;
    std::optional<std::pair<Time, Time>> times;
    if (shift) {
      row.shift = shift->name;
      row.starts = shift->starts;
      row.ends = shift->ends;
      times = shiftTimes(*shift, date);
    }
    // Late, left early, due, not in and absent all need an assigned shift whose times read.
    // Without one, a person who has no punches, leave or weekly off gets "none".
    const auto ruled = own && times ? times : std::nullopt;

    if (!mine.empty()) {
      const Time firstIn = storedAttendanceTime(mine.front().clockIn);
      std::optional<Time> lastOut;
      // Only the latest punch decides whether the person is still in; an earlier one left open
      // does not, and it adds nothing to the worked minutes either.
      if (!mine.back().clockOut.empty()) lastOut = storedAttendanceTime(mine.back().clockOut);
      row.in = clockTime(firstIn);
      if (lastOut) row.out = clockTime(*lastOut);
      std::int64_t worked = 0;
      for (const auto& p : mine) {
        // The label and the flag come from the first punch that has one, the photo from the last
        // punch that has one.
        if (row.via.empty()) row.via = viaLabel(p);
        if (row.flag.empty()) row.flag = p.flag;
        if (p.hasPhoto) row.photoId = p.id;
        if (!p.clockOut.empty())
          worked += wholeMinutes(storedAttendanceTime(p.clockOut) - storedAttendanceTime(p.clockIn));
      }
      const auto grace = shift ? shift->graceMinutes : 0;
      // Negative for an arrival before the start, which can never exceed the grace.
      const auto late = ruled ? wholeMinutes(firstIn - ruled->first) : 0;
      const auto early = ruled && lastOut ? wholeMinutes(ruled->second - *lastOut) : 0;
      // The grace is exceeded only by a further whole minute: with a 09:00 start and 10 minutes of
      // grace, 09:10:59 is on time and 09:11 is late by 11, the grace not taken off. Lateness is
      // tested first, so it hides an early leaving.
      if (ruled && late > grace) {
        row.status = "late";
        row.minutes = late;
        ++out.late;
      } else if (ruled && lastOut && early > grace) {
        row.status = "left_early";
        row.minutes = early;
      } else if (lastOut) {
        row.status = "off";
        row.minutes = someMinutes(worked);
      } else {
        row.status = "on";
      }
      // Counted apart from the status, so a late person who is still in adds to both late and on.
      if (!lastOut) ++out.on;
    } else if (const auto leave = onLeave.find(person.id); leave != onLeave.end()) {
      row.status = "leave";
      row.note = leave->second;
    } else if (isWeeklyOff(offs, person.id, calendar)) {
      row.status = "week_off";
    } else if (!ruled) {
      row.status = "none";
    } else if (now < ruled->first) {
      row.status = "due";
    } else {
      const Time middle = ruled->first + (ruled->second - ruled->first) / 2;
      // For a 09:00 to 17:00 shift the change comes at 13:00. Both statuses count as notIn, and a
      // past day's shift always reads as absent.
      row.status = now < middle ? "not_in" : "absent";
      ++out.notIn;
    }
    out.rows.push_back(std::move(row));
  }

  out.fixes = Fixes(ctx, "asked", 0);
  // Measured back from now, not from the day on the board.
  for (const auto& r : db_->All(ctx, q::board_open_long, now - OpenFor))
    out.open.push_back(
        {.staffId = r.staffId, .name = r.name, .day = r.day, .in = RFC3339(storedAttendanceTime(r.clockIn))});
  return out;
}

// Gives a half-open range: "2026-10" runs from 1 October up to, not including, 1 November. Blank
// means the current month; any other text that does not form a month is refused with 400.
std::pair<Time, Time> Attendance::monthRange(std::string_view month) const {
  month = trimSpace(month);
  std::optional<Time> start;
  if (month.empty())
    start = startOfDay(localDay(clock_->now()).substr(0, 8) + "01");
  else if (month.size() == 7)
    start = startOfDay(std::string(month) + "-01");
  if (!start) throw refuse(ErrDateForm, 400);
  return {*start, addDate(*start, 0, 1, 0)};
}

MyAttendance Attendance::Mine(const Ctx& ctx, std::int64_t staffId, std::string_view month) const {
  const auto [first, next] = monthRange(month);
  MyAttendance out;
  for (const auto& r : db_->All(ctx, q::my_attendance, staffId, localDay(first), localDay(next))) {
    const Time in = storedAttendanceTime(r.clockIn);
    MyDay d{.day = r.day, .in = RFC3339(in), .source = r.source};
    // A punch still open keeps its day in the list, without an out time or minutes.
    if (!r.clockOut.empty()) {
      const Time closed = storedAttendanceTime(r.clockOut);
      d.out = RFC3339(closed);
      d.minutes = someMinutes(wholeMinutes(closed - in));
    }
    out.days.push_back(std::move(d));
  }
  out.fixes = Fixes(ctx, "", staffId);
  return out;
}

Table Attendance::Muster(const Ctx& ctx, std::string_view month, const LeaveLookup& onLeave) const {
  const auto [first, next] = monthRange(month);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(next - first).count();
  // Rounding matters where a month holds a clock change: 31 days less an hour is 2,674,800
  // seconds, which plain division would cut to 30.
  const auto count = static_cast<std::size_t>((seconds + 43'200) / 86'400);  // days, half up
  const auto from = localDay(first), to = localDay(next);

  // As a set, several punches on one day count as one day present.
  std::set<std::pair<std::int64_t, std::string>> present;
  db_->Each(ctx, q::muster_present, [&](PresentRow r) { present.emplace(r.staffId, std::move(r.day)); }, from, to);
  std::set<std::string, std::less<>> closed;
  // The closed days are asked for up to the month's last day, while the punches query above is
  // given the first of the next month.
  db_->Each<std::string>(ctx, q::leave_closed_days, [&](std::string d) { closed.insert(std::move(d)); }, from,
                         localDay(addDate(next, 0, 0, -1)));
  auto people = db_->All(ctx, q::muster_people, from);
  byName(people);
  const auto today = localDay(clock_->now());
  const auto offs = WeeklyOffs(ctx, *db_);

  std::vector<std::string> days;
  std::vector<std::chrono::year_month_day> dates;
  for (std::size_t d = 0; d < count; ++d) {
    // Steps by calendar date, not by 24 hours, so each entry stays on its own local day.
    const Time day = addDate(first, 0, 0, static_cast<int>(d));
    days.push_back(localDay(day));
    dates.push_back(calendarDay(day));
  }
  // Asked once a day, the first time a cell needs it, and kept for everyone.
  std::vector<std::optional<LeaveMap>> leave(count);
  // The first match wins, so presence outranks leave, and leave outranks a holiday or weekly off.
  // With no leave lookup given, no cell is "L".
  const auto cellOf = [&](std::int64_t id, std::size_t d) -> std::string_view {
    if (present.contains({id, days[d]})) return "P";
    if (onLeave) {
      if (!leave[d]) leave[d] = onLeave(days[d]);
      if (leave[d]->contains(id)) return "L";
    }
    if (closed.contains(days[d])) return "H";
    if (isWeeklyOff(offs, id, dates[d])) return "W";
    // Day texts are year first, so comparing them as text compares the dates. Today and later days
    // stay blank, since an absence is not yet certain.
    return days[d] < today ? "A" : "";
  };

  // "1 October 2026" without its day: the month's name and year.
  Table t{.key = "muster",
          .title = "Muster roll \u00b7 " + longDate(first).substr(2),
          .holds = "Each person, each day: P present, A absent, L on leave, H a holiday, W the weekly off",
          .empty = "Nobody is on the staff."};
  // The widths add up to the full 1.0: 0.14 for the name, 0.74 shared by the days and three totals
  // of 0.04.
  t.columns.push_back({.Title = "Name", .Width = 0.14, .Align = "L"});
  for (std::size_t d = 0; d < count; ++d)
    t.columns.push_back({.Title = std::to_string(d + 1), .Width = 0.74 / static_cast<double>(count), .Align = "C"});
  for (const char* head : {"P", "A", "L"}) t.columns.push_back({.Title = head, .Width = 0.04, .Align = "R"});

  std::int64_t allP = 0, allA = 0, allL = 0;
  for (const auto& person : people) {
    std::vector<std::string> row{person.name};
    std::int64_t p = 0, a = 0, l = 0;
    for (std::size_t d = 0; d < count; ++d) {
      const auto cell = cellOf(person.id, d);
      // Each comparison adds 1 or 0; holidays, weekly offs and blanks enter no total.
      p += cell == "P";
      a += cell == "A";
      l += cell == "L";
      row.emplace_back(cell);
    }
    // Must keep the order of the P, A, L headings above.
    for (auto n : {p, a, l}) row.push_back(std::to_string(n));
    allP += p;
    allA += a;
    allL += l;
    t.rows.push_back(std::move(row));
  }
  t.stats = {{"Staff", std::to_string(t.rows.size())},
             {"Days present", std::to_string(allP)},
             {"Absent", std::to_string(allA)},
             {"On leave", std::to_string(allL)}};
  t.figure = fmt::format("{} staff", t.rows.size());
  return t;
}

}  // namespace sv::service
