/*
 * Reads and saves a clinic's shifts, leave kinds and holidays, and works out from the saved ward
 * shifts which shift and chart day a moment falls in. Save checks the whole request before it
 * opens a transaction, then returns through Get, as the holiday calls do, so a caller sees what
 * the database now holds. Get fills in the built-in shifts when none are stored. The ward side
 * reads only the stored starts and falls back to its own defaults. Both sides read times through
 * clock, which turns text into minutes after midnight.
 */
#include "modules/payroll/staff_settings.hpp"

#include <array>
#include <chrono>
#include <set>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "modules/payroll/queries.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// The three ward starts are the defaults of WardShifts written as text (08:00 is 480, 14:00 is
// 840, 20:00 is 1200), so change both together. Their id of 0 makes Save insert them instead of
// updating.
const std::array<Shift, 4> kDefaultShifts = {{
    {0, "morning", "Morning", "08:00", "14:00", 10, false},
    {0, "evening", "Evening", "14:00", "20:00", 10, false},
    {0, "night", "Night", "20:00", "08:00", 10, true},
    {0, "other", "General", "09:00", "18:00", 15, false},
}};

struct DefaultKind {
  const char* name;
  int days, carry;
  bool paid, encashed;
  const char* special;
};
// The order matters: each entry's index is written as its position.
const std::array<DefaultKind, 6> kDefaultLeaveKinds = {{
    {"Casual", 12, 0, true, false, ""},
    {"Sick", 12, 6, true, false, ""},
    {"Earned", 15, 30, true, true, ""},
    {"Maternity", 182, 0, true, false, ""},
    {"Compensatory off", 0, 0, true, false, "comp_off"},
    {"Loss of pay", 0, 0, false, false, "lop"},
}};

bool wardKind(std::string_view kind) { return kind == "morning" || kind == "evening" || kind == "night"; }

// Whether the window from a to b (minutes of the day) holds m; a window with a > b runs past
// midnight, and one with a = b holds nothing.
bool holds(int a, int b, int m) { return a <= b ? a <= m && m < b : m >= a || m < b; }

}  // namespace

std::optional<int> clock(std::string_view text) {
  text = trimSpace(text);
  const auto colon = text.find(':');
  // The length check forces exactly two digits after the colon: "8:05" has its colon at 1 and
  // length 4, while "08:5" has it at 2 and would need length 5.
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || text.size() != colon + 3) return std::nullopt;
  int hour = 0, minute = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == colon) continue;
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    (i < colon ? hour : minute) = (i < colon ? hour : minute) * 10 + (text[i] - '0');
  }
  // Two digits can reach 99, so the range is checked once both numbers are built; "08:30" gives 8
  // * 60 + 30 = 510.
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

// Night is whatever the other two windows leave, so it needs no test of its own. With evening at
// 960 and night at 0, the evening window wraps and 23:00 (1380) is still evening.
std::string_view WardShifts::Of(Time t) const {
  const auto p = localParts(t);
  const int m = p.hour * 60 + p.minute;
  if (holds(morning, evening, m)) return "morning";
  if (holds(evening, night, m)) return "evening";
  return "night";
}

Time WardShifts::DayOf(Time t) const {
  const auto start = std::chrono::minutes(morning);
  Time began = midnight(t) + start;
  // Before the morning start the chart day is still yesterday's: with a start of 08:00, 03:00 on
  // the 5th belongs to the day begun at 08:00 on the 4th.
  if (t < began) began = addDate(t, 0, 0, -1) + start;
  return began;
}

WardShifts WardShiftsOf(const Ctx& ctx, store::DB& db, const Logger& log) {
  const WardShifts builtIn;
  auto rows = orNone(ctx, log, "reading the ward shifts", {AnyFault}, [&] { return db.All(ctx, q::ward_shift_starts); });
  if (!rows) return builtIn;
  WardShifts out;
  // The views point into the strings held by `rows`, which outlives the set.
  std::set<std::string_view> found;
  for (const auto& r : *rows) {
    const auto start = clock(r.starts);
    // One unreadable start drops every saved one, so saved and built-in starts are never mixed.
    if (!start) return builtIn;
    (r.kind == "morning" ? out.morning : r.kind == "evening" ? out.evening : out.night) = *start;
    found.insert(r.kind);
  }
  // A set counts a repeated kind once, so two mornings and an evening give 2 and the built-in
  // starts are used.
  return found.size() == 3 ? out : builtIn;
}

std::vector<LeaveKind> StaffSettingsService::leaveKinds(const Ctx& ctx) const {
  return db_->All(ctx, q::leave_kinds_active);
}

StaffSettings StaffSettingsService::Get(const Ctx& ctx) const {
  StaffSettings out;
  try {
    out.shifts = db_->All(ctx, q::shifts_active);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the shifts");
  }
  out.leaveKinds = leaveKinds(ctx);
  if (out.leaveKinds.empty()) {
    // The first read writes the built-in kinds; two first reads at once queue on the counter,
    // and the second finds them written. A clinic that made every kind inactive keeps none.
    db_->InTx(ctx, [&](store::Tx& tx) {
      store::LockCounter(ctx, tx, "leave kinds");
      if (tx.Value<std::int64_t>(ctx, q::leave_kinds_count) > 0) return;
      for (std::size_t i = 0; i < kDefaultLeaveKinds.size(); ++i) {
        const auto& k = kDefaultLeaveKinds[i];
        tx.Exec(ctx, q::leave_kind_insert, k.name, k.days, k.carry, k.paid, k.encashed, k.special,
                static_cast<std::int64_t>(i));
      }
    });
    // Read again so that the kinds carry their database ids; the list stays empty when all of them
    // are inactive.
    out.leaveKinds = leaveKinds(ctx);
  }
  // Must be set before the built-in shifts are filled in, or they would pass for saved ones.
  out.saved = !out.shifts.empty();
  if (!out.saved) out.shifts.assign(kDefaultShifts.begin(), kDefaultShifts.end());
  out.holidays = db_->All(ctx, q::holidays_all);
  return out;
}

StaffSettings StaffSettingsService::Save(const Ctx& ctx, StaffSettings in) const {
  // These point into `in.shifts`, which must not grow or shrink while they are in use.
  const Shift* ward[3] = {nullptr, nullptr, nullptr};  // morning, evening, night
  for (auto& s : in.shifts) {
    s.name = std::string(trimSpace(s.name));
    if (s.name.empty()) throw refuse(ErrShiftName, 400);
    s.starts = std::string(trimSpace(s.starts));
    s.ends = std::string(trimSpace(s.ends));
    const auto starts = clock(s.starts), ends = clock(s.ends);
    // Compared as times: "8:00" to "08:00" is no shift at all, however it is written.
    if (!starts || !ends || *starts == *ends) throw refuse(ErrShiftTime, 400);
    if (s.graceMinutes < 0 || s.graceMinutes > 120) throw refuse(ErrShiftGrace, 400);
    // An unknown kind is not refused but stored as "other", which leaves it out of the ward checks
    // below.
    if (!wardKind(s.kind)) s.kind = "other";
    if (s.kind == "other") continue;
    auto& slot = ward[s.kind == "morning" ? 0 : s.kind == "evening" ? 1 : 2];
    // A filled slot means a second shift of the same ward kind.
    if (slot) throw refuse(ErrWardShifts, 400);
    slot = &s;
  }
  // Back to back round the clock, compared as written.
  if (!ward[0] || !ward[1] || !ward[2] || ward[0]->ends != ward[1]->starts || ward[1]->ends != ward[2]->starts ||
      ward[2]->ends != ward[0]->starts)
    throw refuse(ErrWardShifts, 400);
  for (auto& k : in.leaveKinds) {
    k.name = std::string(trimSpace(k.name));
    if (k.name.empty() || k.daysAYear < 0 || k.daysAYear > 400 || k.carryOver < 0 || k.carryOver > 400)
      throw refuse(ErrLeaveKind, 400);
  }

  db_->InTx(ctx, [&](store::Tx& tx) {
    // Everything is made inactive first, so rows the request leaves out stay that way. The index
    // in the request becomes the position.
    tx.Exec(ctx, q::shifts_deactivate);
    for (std::size_t i = 0; i < in.shifts.size(); ++i) {
      const auto& s = in.shifts[i];
      const auto position = static_cast<std::int64_t>(i);
      // An id that matches no row falls through to the insert, so the shift is still saved, as a
      // new row.
      if (s.id > 0 && tx.Exec(ctx, q::shift_update, s.kind, s.name, s.starts, s.ends, s.graceMinutes, s.isNight,
                              position, s.id)
                              .rowsAffected > 0)
        continue;
      if (s.kind != "other") {
        // Room under the one-row-per-ward-kind index. The deletion runs under a savepoint: on
        // PostgreSQL a refused statement would otherwise spoil the rest of the save.
        tx.Exec(ctx, q::ward_shift_savepoint);
        if (!orNone(ctx, log_, "deleting a replaced ward shift", {AnyFault},
                    [&] { tx.Exec(ctx, q::ward_shift_delete, s.kind); }))
          tx.Exec(ctx, q::ward_shift_rollback);
        tx.Exec(ctx, q::ward_shift_release);
        // Runs whether or not the deletion succeeded, since a row that is still referenced has to
        // stay in the table.
        tx.Exec(ctx, q::ward_shift_retire, s.kind);
      }
      tx.Exec(ctx, q::shift_insert, s.kind, s.name, s.starts, s.ends, s.graceMinutes, s.isNight, position);
    }
    tx.Exec(ctx, q::leave_kinds_deactivate);
    for (std::size_t i = 0; i < in.leaveKinds.size(); ++i) {
      const auto& k = in.leaveKinds[i];
      const auto position = static_cast<std::int64_t>(i);
      if (k.id > 0 && tx.Exec(ctx, q::leave_kind_update, k.name, k.daysAYear, k.carryOver, k.paid, k.encashed,
                              position, k.id)
                              .rowsAffected > 0)
        continue;
      // Any other value is stored as an empty string. The update above does not pass `special`, so
      // only a new row takes it from the request.
      const std::string special = k.special == "lop" || k.special == "comp_off" ? std::string(k.special) : std::string();
      tx.Exec(ctx, q::leave_kind_insert, k.name, k.daysAYear, k.carryOver, k.paid, k.encashed, special, position);
    }
  });
  return Get(ctx);
}

StaffSettings StaffSettingsService::AddHoliday(const Ctx& ctx, Holiday in) const {
  in.name = std::string(trimSpace(in.name));
  // A day that startOfDay cannot read is refused here, before anything is written.
  if (in.name.empty() || !startOfDay(in.day)) throw refuse(ErrHoliday, 400);
  db_->Exec(ctx, q::holiday_put, in.day, in.name, in.clinicOpen);
  return Get(ctx);
}

StaffSettings StaffSettingsService::RemoveHoliday(const Ctx& ctx, std::int64_t id) const {
  db_->Exec(ctx, q::holiday_delete, id);
  return Get(ctx);
}

}  // namespace sv::service
