/*
 * Turns requests for leave into stored rows and works out how many days of each kind a person has
 * left. Dates come in as text, are checked and rewritten by leaveRange, and go to the database as
 * local "YYYY-MM-DD" days, so that they also compare correctly as text. Ask counts days and tests
 * the balance under a lock, Decide moves a request out of "asked", and Cancel undoes a request
 * together with the doctor's leave that approval may have made. Balances are not stored:
 * balancesOn sums them afresh from requests, adjustments and attendance, both for display and
 * inside Ask's transaction.
 */
#include "modules/payroll/staff_leave.hpp"

#include <algorithm>
#include <set>
#include <type_traits>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "domain/records.hpp"
#include "modules/payroll/queries.hpp"
#include "modules/payroll/staff_records.hpp"
#include "store/db.hpp"

namespace sv::service {

// The rows leave's statements read where no record above has their columns.
struct LeaveRow {
  std::int64_t id = 0, staffId = 0, kindId = 0, days = 0;
  std::string name, kind, fromDay, toDay, why, status, askedAt, decidedBy, decidedWhy;
};
// Boost.Describe knows just the members listed here, so a member added to the struct has to be
// added to this list as well.
BOOST_DESCRIBE_STRUCT(LeaveRow, (),
                      (id, staffId, name, kindId, kind, fromDay, toDay, days, why, status, askedAt, decidedBy,
                       decidedWhy))

struct LeaveOwn {
  std::string status, fromDay;
  // Set when approving the request also made a doctor's leave; Cancel uses it to remove that row.
  std::optional<std::int64_t> doctorLeaveId;
};
BOOST_DESCRIBE_STRUCT(LeaveOwn, (), (status, fromDay, doctorLeaveId))

struct LeaveShift {
  std::int64_t shiftId = 0;
  std::string shiftName;
};
BOOST_DESCRIBE_STRUCT(LeaveShift, (), (shiftId, shiftName))

struct LeaveAway {
  std::string name, fromDay, toDay;
};
BOOST_DESCRIBE_STRUCT(LeaveAway, (), (name, fromDay, toDay))

struct LeaveOnDay {
  std::int64_t staffId = 0;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(LeaveOnDay, (), (staffId, kind))

namespace {

// Both ends are local midnights and both days belong to the range.
struct DayRange {
  Time from, to;
};

// The first and last day of a request, or the range refusal.
DayRange leaveRange(std::string_view from, std::string_view to) {
  const auto a = startOfDay(trimSpace(from)), b = startOfDay(trimSpace(to));
  // One day is a valid range, since the end may equal the start. The end may be at most 366 days
  // later: from 2025-04-01 the last accepted end is 2026-04-02.
  if (!a || !b || *b < *a || *b > addDate(*a, 0, 0, 366)) throw refuse(ErrLeaveSpan, 400);
  return {*a, *b};
}

Time nextDay(Time t) { return addDate(t, 0, 0, 1); }

int yearOf(Time t) { return localParts(t).year; }

// Takes the row by value so that its strings can be moved out. The time of asking is the one field
// that changes form.
LeaveRequest fromRow(LeaveRow r) {
  return {.id = r.id,
          .staffId = r.staffId,
          .name = std::move(r.name),
          .kindId = r.kindId,
          .kind = std::move(r.kind),
          .from = std::move(r.fromDay),
          .to = std::move(r.toDay),
          .days = r.days,
          .why = std::move(r.why),
          .status = std::move(r.status),
          .askedAt = RFC3339FromSQL(r.askedAt),
          .decidedBy = std::move(r.decidedBy),
          .decidedWhy = std::move(r.decidedWhy)};
}

// A count over the attendance rows, 0 when it cannot be read. Inside a transaction it runs under
// a savepoint: on PostgreSQL a failed statement would otherwise spoil the rest of the ask.
template <class S, class Q, typename... A>
std::int64_t attendanceCount(const Ctx& ctx, S& s, const Logger& log, const Q& q, const A&... args) {
  // Chosen at compile time: a plain database handle has no transaction to protect, so it gets no
  // savepoint.
  if constexpr (std::is_same_v<S, store::Tx>) s.Exec(ctx, q::leave_savepoint);
  const auto n = orNone(ctx, log, "counting attendance for leave", {AnyFault},
                        [&] { return s.template Value<std::int64_t>(ctx, q, args...); });
  if constexpr (std::is_same_v<S, store::Tx>) {
    // Rolling back to a savepoint leaves it in place, so the release below runs after a failure as
    // well as after a success.
    if (!n) s.Exec(ctx, q::leave_savepoint_rollback);
    s.Exec(ctx, q::leave_savepoint_release);
  }
  return n.value_or(0);
}

// The balances of `kinds` for the leave year holding `at`, read through the database or the
// transaction an ask holds.
template <class S>
std::vector<Balance> balancesOn(const Ctx& ctx, S& s, const Logger& log, const std::vector<LeaveKind>& kinds,
                                std::int64_t staffId, Time at) {
  // The three dates bound two leave years. For `at` 2026-02-10, y is 2025-04-01, n is 2026-04-01
  // and p is 2024-04-01, so thisYear is 2025 and lastYear 2024. Adjustments are looked up by those
  // year numbers, requests and attendance by the dates.
  const Time y = leaveYear(at), n = addDate(y, 1, 0, 0), p = addDate(y, -1, 0, 0);
  const auto Y = localDay(y), N = localDay(n), P = localDay(p);
  const std::int64_t thisYear = yearOf(y), lastYear = yearOf(p);
  // A sum that cannot be read counts as 0, so one failed query alters a figure and does not lose
  // the whole list.
  const auto sum = [&](const auto& q, const auto&... args) {
    return orNone(ctx, log, "summing leave", {AnyFault},
                  [&] { return s.template Value<std::int64_t>(ctx, q, args...); })
        .value_or(0);
  };
  std::optional<bool> recordLastYear;  // read once, and only when a kind carries over
  std::vector<Balance> out;
  out.reserve(kinds.size());
  for (const auto& k : kinds) {
    Balance b{.kindId = k.id, .kind = k.name, .special = k.special};
    b.taken = sum(q::leave_taken, staffId, k.id, Y, N);
    if (k.special == "lop") {
      // Nothing is allowed for this kind, so `left` goes below zero as days are taken: 3 taken
      // gives -3. Readers must look at `unlimited` first, and Ask skips the balance test for it.
      b.unlimited = true;
    } else if (k.special == "comp_off") {
      // These days are earned by work on open holidays or given by hand. The kind's yearly days
      // play no part and nothing is carried from last year.
      b.allowed = sum(q::leave_adjusted, staffId, k.id, thisYear) +
                  attendanceCount(ctx, s, log, q::leave_open_holidays_worked, staffId, Y, N);
    } else {
      // Someone with no trace of last year must not carry days from it: a newcomer would otherwise
      // seem to have left the full yearly allowance unused. The attendance is read only when the
      // first count finds nothing.
      if (!recordLastYear)
        recordLastYear = sum(q::leave_records_in_year, staffId, P, Y, staffId, lastYear) > 0 ||
                         attendanceCount(ctx, s, log, q::leave_days_worked, staffId, P, Y) > 0;
      std::int64_t carried = 0;
      // With 12 days a year, 1 added by hand and 6 taken, 7 remain; a carryOver of 5 cuts that to
      // 5. With 14 taken the result is -1, which becomes 0, so overdrawn days are not charged to
      // the new year. What last year itself had carried in is not counted, so days carry over
      // once. std::clamp requires carryOver not to be negative.
      if (*recordLastYear)
        carried = std::clamp<std::int64_t>(
            sum(q::leave_adjusted, staffId, k.id, lastYear) + k.daysAYear - sum(q::leave_taken, staffId, k.id, P, Y),
            0, k.carryOver);
      if (carried) b.carried = carried;
      b.allowed = k.daysAYear + carried + sum(q::leave_adjusted, staffId, k.id, thisYear);
    }
    // May be negative, for instance when days given by hand are taken back after the leave was
    // approved.
    b.left = b.allowed - b.taken;
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

// January to March belong to the year before: 2026-03-31 gives 2025-04-01, and 2026-04-01 gives
// itself.
Time leaveYear(Time t) {
  const auto lp = localParts(t);
  return *startOfDay(fmt::format("{:04}-04-01", lp.month >= 4 ? lp.year : lp.year - 1));
}

std::map<std::int64_t, std::string> OnLeave(const Ctx& ctx, store::DB& db, std::string_view day, const Logger& log) {
  std::map<std::int64_t, std::string> out;
  orNone(ctx, log, "reading who is on leave", {AnyFault}, [&] {
    // emplace keeps the first row for a person, so a second one for the same day does not replace
    // the kind.
    db.Each(ctx, q::leave_on_day, [&](LeaveOnDay r) { out.emplace(r.staffId, std::move(r.kind)); }, day, day);
    return true;
  });
  return out;
}

std::int64_t StaffLeave::countDays(const Ctx& ctx, std::string_view from, std::string_view to) const {
  const auto range = leaveRange(from, to);
  std::set<std::string> closed;
  db_->Each<std::string>(ctx, q::leave_closed_days, [&](std::string d) { closed.insert(std::move(d)); }, localDay(range.from),
            localDay(range.to));
  std::int64_t n = 0;
  // Each day adds 1 unless it is in the closed set, which works because both sides are written as
  // localDay writes them. From 1 to 5 October with the 2nd closed gives 4. The result is 0 when
  // every day is closed, which Ask refuses.
  for (Time d = range.from; d <= range.to; d = nextDay(d)) n += !closed.contains(localDay(d));
  return n;
}

std::vector<LeaveRequest> StaffLeave::list(const Ctx& ctx, unsigned when, std::int64_t arg) const {
  std::vector<LeaveRow> rows;
  // The `asked` form of the query takes no parameter, so `arg` is ignored there; the other forms
  // bind it as a staff id or a request id.
  if (when == q::leave_list_when::asked)
    rows = db_->All(ctx, q::leave_list.with(when));
  else
    rows = db_->All(ctx, q::leave_list.with(when), arg);
  std::vector<LeaveRequest> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(fromRow(std::move(r)));
  return out;
}

std::vector<Balance> StaffLeave::Balances(const Ctx& ctx, std::int64_t staffId, Time at) const {
  const auto kinds = settings_->Get(ctx).leaveKinds;
  return balancesOn(ctx, *db_, log_, kinds, staffId, at);
}

MyLeave StaffLeave::Mine(const Ctx& ctx, std::int64_t staffId) const {
  // One copy of the settings serves both the kinds and the holidays, so the two parts of the
  // answer agree. It is not const, because the holidays are moved out of it.
  auto settings = settings_->Get(ctx);
  return {.balances = balancesOn(ctx, *db_, log_, settings.leaveKinds, staffId, clock_->now()),
          .leave = list(ctx, q::leave_list_when::of_staff, staffId),
          .holidays = std::move(settings.holidays)};
}

std::vector<LeaveRequest> StaffLeave::ToApprove(const Ctx& ctx) const {
  return list(ctx, q::leave_list_when::asked, 0);
}

std::vector<Short> StaffLeave::WhatItLeavesShort(const Ctx& ctx, std::int64_t staffId, std::string_view from,
                                                 std::string_view to) const {
  const auto range = leaveRange(from, to);
  const auto shift = db_->Maybe(ctx, q::leave_shift_of, staffId);
  // Without a shift there are no shift colleagues to be short of, so the answer is empty.
  if (!shift) return {};
  const auto first = localDay(range.from), last = localDay(range.to);
  // Read once for the whole range; the loop below then sorts the absences into days without
  // further queries.
  const auto away = db_->All(ctx, q::leave_shift_away, shift->shiftId, staffId, first, last);
  std::vector<Short> out;
  for (Time d = range.from; d <= range.to; d = nextDay(d)) {
    const auto day = localDay(d);
    Short s{.day = day, .shift = shift->shiftName};
    // Text comparison orders these dates correctly because they are zero-padded with the year
    // first.
    for (const auto& a : away)
      if (a.fromDay <= day && day <= a.toDay) s.away.push_back(a.name);
    // Days on which nobody else is away are left out, so an empty result means no clash.
    if (!s.away.empty()) out.push_back(std::move(s));
  }
  return out;
}

LeaveRequest StaffLeave::Ask(const Ctx& ctx, const Staff& member, std::int64_t kindId, std::string_view from,
                             std::string_view to, std::string_view why) const {
  const auto range = leaveRange(from, to);
  // From here on the rewritten days are used, not the caller's text, so the overlap check, the
  // count and the stored row see the same dates.
  const auto first = localDay(range.from), last = localDay(range.to);
  // Read before the transaction: the first read of the settings may write the built-in kinds.
  const auto kinds = settings_->Get(ctx).leaveKinds;
  const auto kind = std::ranges::find(kinds, kindId, &LeaveKind::id);
  if (kind == kinds.end()) throw refuse(ErrLeaveChooseKind, 400);
  const auto days = countDays(ctx, first, last);
  if (days == 0) throw refuse(ErrLeaveAllClosed, 400);
  std::int64_t id = 0;
  db_->InTx(ctx, [&](store::Tx& tx) {
    // The lock comes before both checks. Two asks by one person at the same moment could otherwise
    // each pass them before either row was written.
    tx.Value<std::int64_t>(ctx, q::leave_staff_lock, member.id);
    if (tx.Value<std::int64_t>(ctx, q::leave_overlaps, member.id, first, last) > 0)
      throw refuse(ErrLeaveOverlap, 409);
    if (kind->special != "lop") {
      // Measured in the leave year of the first day asked for, not of today: leave from 2 April
      // asked for in March draws on the new year. A request that crosses 1 April is charged whole
      // to the year it starts in.
      const auto balances = balancesOn(ctx, tx, log_, kinds, member.id, range.from);
      const auto b = std::ranges::find(balances, kindId, &Balance::kindId);
      if (b != balances.end() && b->left < days)
        throw Error(ErrLeaveTooMuch, fmt::format("{}: {} left of {}", ErrLeaveTooMuch.text, b->left, b->kind))
            .asRefusal(400);
    }
    id = tx.InsertID(ctx, q::leave_request_insert, member.id, kindId, first, last, days,
                     std::string(trimSpace(why)), member.id, SQLTime(clock_->now()));
  });
  // Read back after the commit, so the caller gets the names and the stored form of the time.
  auto made = list(ctx, q::leave_list_when::one, id);
  if (made.empty()) throw Error(ErrNotFound);
  return std::move(made.front());
}

void StaffLeave::Decide(const Ctx& ctx, std::int64_t id, bool approve, std::string_view why, const Staff& by) const {
  auto found = list(ctx, q::leave_list_when::one, id);
  if (found.empty()) throw Error(ErrNotFound);
  const auto& r = found.front();
  // An early answer for the usual case; the conditional update below settles a race.
  if (r.status != "asked") throw refuse(ErrLeaveDecided, 409);
  if (r.staffId == by.id) throw refuse(ErrLeaveOwn, 409);
  const std::string reason(trimSpace(why));
  // A refusal needs a reason, an approval may go without one.
  if (!approve && reason.empty()) throw refuse(ErrLeaveRefuseWhy, 400);
  const auto now = SQLTime(clock_->now());
  db_->InTx(ctx, [&](store::Tx& tx) {
    // Stays empty for a refusal and for a person without doctor's sessions. Otherwise its id is
    // stored on the request, which is how Cancel finds it again.
    std::optional<std::int64_t> doctorLeave;
    if (approve && tx.Value<std::int64_t>(ctx, q::leave_doctor_sessions, r.staffId) > 0)
      doctorLeave = tx.InsertID(ctx, q::leave_doctor_insert, r.staffId, r.from, r.to, r.kind + " leave", by.id, now);
    // Conditional on the status: of two deciders at once, the second changes nothing, and its
    // doctors' leave goes with the rollback.
    if (tx.Exec(ctx, q::leave_decide, approve ? "approved" : "refused", by.id, now, reason, doctorLeave, id)
            .rowsAffected == 0)
      throw refuse(ErrLeaveDecided, 409);
  });
}

void StaffLeave::Cancel(const Ctx& ctx, std::int64_t id, const Staff& member) const {
  const auto now = clock_->now();
  const auto today = localDay(now);
  db_->InTx(ctx, [&](store::Tx& tx) {
    // Looked up by request and member together, so another person's request is answered as not
    // found.
    const auto own = tx.Maybe(ctx, q::leave_own_lock, id, member.id);
    if (!own) throw Error(ErrNotFound);
    // A request still asked can be withdrawn on any day, an approved one only before it begins:
    // leave from 2026-10-05 can be cancelled on the 4th but not on the 5th.
    if (!(own->status == "asked" || (own->status == "approved" && own->fromDay > today)))
      throw refuse(ErrLeaveDecided, 409);
    tx.Exec(ctx, q::leave_cancel, id);
    if (own->doctorLeaveId) tx.Exec(ctx, q::leave_doctor_remove, SQLTime(now), member.id, *own->doctorLeaveId);
  });
}

void StaffLeave::Adjust(const Ctx& ctx, std::int64_t staffId, std::int64_t kindId, std::int64_t days,
                        std::string_view why, const Staff& by) const {
  const std::string reason(trimSpace(why));
  if (reason.empty()) throw refuse(ErrSayWhy, 400);
  // Negative days take leave back. Zero would record nothing, and 400 either way is the limit for
  // one entry.
  if (days == 0 || days < -400 || days > 400) throw refuse(ErrLeaveKind, 400);
  if (!db_->Maybe<std::string>(ctx, q::leave_kind_name, kindId)) throw refuse(ErrLeaveChooseKind, 400);
  const auto now = clock_->now();
  // An id of 0 is stored as null, not as a reference to staff number 0.
  const std::optional<std::int64_t> byStaff = by.id ? std::optional(by.id) : std::nullopt;
  // Filed under the year in which the leave year began, the same number balancesOn looks up: an
  // adjustment made in February 2026 goes to 2025.
  db_->Exec(ctx, q::leave_adjust_insert, staffId, kindId, static_cast<std::int64_t>(yearOf(leaveYear(now))), days,
            reason, byStaff, SQLTime(now));
}

}  // namespace sv::service
