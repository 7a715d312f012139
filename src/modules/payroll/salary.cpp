/*
 * Works out a month's pay in whole paise and keeps the result as a run with one line per person.
 * The functions under "the arithmetic" touch no database: they take the salary, leave, attendance,
 * one-offs and advances already gathered and return figures. Salary::write gathers those inputs in
 * one transaction, replaces the run's lines and, if asked, locks the run; WorkOut, AddExtra and
 * Lock all go through it. A run has to be worked out before it takes a one-off or a lock, and
 * locked before anyone is marked paid. After a lock, write refuses the month. Readings and changes
 * are noted in the pay log, whose failure does not undo the work.
 */
#include "modules/payroll/salary.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/json.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "domain/records.hpp"
#include "modules/payroll/attendance.hpp"
#include "modules/payroll/staff_records.hpp"
#include "modules/payroll/staff_settings.hpp"

namespace sv::service {

// The rows pay's statements read.
struct StructureRow {
  // staffId is here for the statement that reads everybody's salaries at once. structureOf drops
  // it, so write takes it from the row first.
  std::int64_t staffId = 0, id = 0;
  std::string fromMonth;
  Paise basicPaise, daPaise, hraPaise, conveyancePaise, specialPaise, otherPaise, nightPaise, overtimePaise;
  std::string setBy;
};
BOOST_DESCRIBE_STRUCT(StructureRow, (),
                      (staffId, id, fromMonth, basicPaise, daPaise, hraPaise, conveyancePaise, specialPaise,
                       otherPaise, nightPaise, overtimePaise, setBy))

struct RecoveredRow {
  std::int64_t staffId = 0;
  Paise recovered;
};
BOOST_DESCRIBE_STRUCT(RecoveredRow, (), (staffId, recovered))

struct PayRun {
  std::int64_t id = 0;
  std::string status, lockedBy, lockedAt;
};
BOOST_DESCRIBE_STRUCT(PayRun, (), (id, status, lockedBy, lockedAt))

struct PayPerson {
  // Zero in shiftId means no shift, and zero in weeklyOff means no day of the person's own; write
  // tests for both.
  std::int64_t id = 0, shiftId = 0, weeklyOff = 0;
};
BOOST_DESCRIBE_STRUCT(PayPerson, (), (id, shiftId, weeklyOff))

struct PayLeave {
  std::int64_t staffId = 0;
  // Both days belong to the leave, and both are compared as text.
  std::string fromDay, toDay;
  bool lop = false;
};
BOOST_DESCRIBE_STRUCT(PayLeave, (), (staffId, fromDay, toDay, lop))

struct PayAttendance {
  std::int64_t staffId = 0;
  // clockOut is empty while the person is still clocked in; workedMinutes then gives no minutes,
  // but the day still counts as attended.
  std::string day, clockIn, clockOut;
};
BOOST_DESCRIBE_STRUCT(PayAttendance, (), (staffId, day, clockIn, clockOut))

struct PayExtraSum {
  std::int64_t staffId = 0;
  std::string kind;
  // The unit depends on the kind: paise for "addition" and "deduction", days for "lop_days", where
  // it may be negative.
  std::int64_t amount = 0;
};
BOOST_DESCRIBE_STRUCT(PayExtraSum, (), (staffId, kind, amount))

struct PayLineRow {
  std::int64_t staffId = 0;
  std::string name;
  std::int64_t daysInMonth = 0, lopDays = 0, lopFromLeave = 0, absentDays = 0;
  Paise grossPaise, earnedPaise;
  std::int64_t nights = 0;
  Paise nightPaise;
  std::int64_t overtimeMinutes = 0;
  Paise overtimePaise, advancePaise, additionsPaise, deductionsPaise, netPaise;
  // parts is the salary as it stood at the work-out, kept as JSON, so a later change of salary
  // does not alter what this line shows.
  std::string parts, paidMode, paidOn;
};
BOOST_DESCRIBE_STRUCT(PayLineRow, (),
                      (staffId, name, daysInMonth, lopDays, lopFromLeave, absentDays, grossPaise, earnedPaise, nights,
                       nightPaise, overtimeMinutes, overtimePaise, advancePaise, additionsPaise, deductionsPaise,
                       netPaise, parts, paidMode, paidOn))

}  // namespace sv::service

#include "modules/payroll/queries.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// Turns id 0 into no value. The log uses it for entries about a whole sheet, which concern no
// single person.
std::optional<std::int64_t> payActor(std::int64_t id) { return id ? std::optional(id) : std::nullopt; }

// The match is exact, so "Cash" or an empty mode is refused by the callers.
bool payMode(std::string_view m) { return m == "cash" || m == "upi" || m == "bank"; }

Structure structureOf(StructureRow r) {
  return {.id = r.id,
          .fromMonth = std::move(r.fromMonth),
          .basicPaise = r.basicPaise,
          .daPaise = r.daPaise,
          .hraPaise = r.hraPaise,
          .conveyancePaise = r.conveyancePaise,
          .specialPaise = r.specialPaise,
          .otherPaise = r.otherPaise,
          .nightPaise = r.nightPaise,
          .overtimePaise = r.overtimePaise,
          .setBy = std::move(r.setBy)};
}

// Has to run before anything that takes the month apart: calendarOf and nextMonthFirst use the
// parsed date without testing it.
void checkMonth(std::string_view month) {
  if (!isMonth(month)) throw refuse(ErrPayMonth, 400);
}

// The month's days, with the clinic's closed holidays.
PayMonth calendarOf(std::string_view month, const std::set<std::string>& closed) {
  // Dereferenced unchecked, so the month must already have passed checkMonth.
  const Time first = *startOfDay(fmt::format("{}-01", month));
  // The first of the following month, not a number of days on. If a 31-day month loses an hour to
  // a clock change it has 743 hours, and (743 + 12) / 24 is still 31; with an hour gained, (745 +
  // 12) / 24 is 31 as well.
  const Time next = addDate(first, 0, 1, 0);
  PayMonth m;
  // Whole days between the two midnights, a clock change either way rounded off.
  m.daysInMonth = (std::chrono::duration_cast<std::chrono::hours>(next - first).count() + 12) / 24;
  // Steps by calendar date, not by 24 hours, so a clock change can neither skip nor repeat a day.
  // days and closed grow together: the same index means the same day in both, and workLine relies
  // on that.
  for (std::int64_t i = 0; i < m.daysInMonth; ++i) {
    m.days.push_back(localDay(addDate(first, 0, 0, static_cast<int>(i))));
    m.closed.push_back(closed.contains(m.days.back()));
  }
  return m;
}

// Gives the day just past the month, used as an upper bound that is itself left out: "2024-12"
// gives "2025-01-01".
std::string nextMonthFirst(std::string_view month) {
  return localDay(addDate(*startOfDay(fmt::format("{}-01", month)), 0, 1, 0));
}

// Reads digits at the fixed places of YYYY-MM-DD and checks nothing, so it is only for days that
// calendarOf has made.
std::chrono::year_month_day dateOf(std::string_view day) {
  const auto n = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (char c : day.substr(at, len)) v = v * 10 + (c - '0');
    return v;
  };
  return std::chrono::year_month_day(std::chrono::year(n(0, 4)), std::chrono::month(static_cast<unsigned>(n(5, 2))),
                                     std::chrono::day(static_cast<unsigned>(n(8, 2))));
}

// Comparing as text gives date order because year, month and day are zero-padded and stand in that
// order. Both ends count.
bool within(const std::string& day, const PayLeaveSpan& s) { return s.from <= day && day <= s.to; }

// Whole minutes from clock-in to clock-out, the fraction dropped; none while open or unreadable.
std::optional<std::int64_t> workedMinutes(std::string_view in, std::string_view out) {
  if (out.empty()) return std::nullopt;
  const auto a = ParseSQLTime(in), b = ParseSQLTime(out);
  if (!a || !b) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::minutes>(*b - *a).count();
}

}  // namespace

// --- the arithmetic -------------------------------------------------------------------------------

Paise toRupee(Paise p) {
  // Rounds to the nearest rupee with halves going away from zero: 12349 paise become 12300 and
  // 12350 become 12400. A negative amount is turned positive first, because integer division cuts
  // towards zero and would otherwise make -12350 into -12300 instead of -12400.
  if (p < Paise()) return -toRupee(-p);
  return Paise((p.value() + 50) / 100 * 100);
}

// The length is tested first so that the fixed positions exist, then the digits so that the month
// number can be computed. startOfDay has the last word, which is what lets calendarOf use its
// result unchecked.
bool isMonth(std::string_view s) {
  if (s.size() != 7 || s[4] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6})
    if (s[i] < '0' || s[i] > '9') return false;
  const int mm = (s[5] - '0') * 10 + (s[6] - '0');
  return mm >= 1 && mm <= 12 && startOfDay(fmt::format("{}-01", s)).has_value();
}

// Relies on the list being newest first: the first salary that had begun by the month is the one
// in force. With salaries from 2024-07 and 2024-01, the month 2024-05 gets the January one. Null
// means none had begun. The pointer leads into the caller's vector and is good only while that is
// unchanged.
const Structure* structureFor(const std::vector<Structure>& newestFirst, std::string_view month) {
  for (const auto& s : newestFirst)
    if (s.fromMonth <= month) return &s;
  return nullptr;
}

// An end at or before the start belongs to the next day: 22:00 to 06:00 is 360 - 1320 = -960, plus
// 1440 gives 480 minutes. Equal times make a full day, and a time that does not read counts as
// midnight.
std::int64_t shiftMinutes(std::string_view starts, std::string_view ends) {
  std::int64_t length = clock(ends).value_or(0) - clock(starts).value_or(0);
  return length <= 0 ? length + 1440 : length;
}

// Basic and DA as a whole percentage of gross, the fraction dropped: 20,000 of 45,000 gives 44. A
// gross of zero gives 0 and avoids the division.
std::int64_t wageShare(const Structure& s) {
  const Paise gross = s.Gross();
  return gross > Paise() ? (s.basicPaise + s.daPaise).value() * 100 / gross.value() : 0;
}

// Computes one person's figures from the inputs alone: first the unpaid days and earned pay, then
// nights, overtime and absences, then the advance out of what is left. today only limits the
// counting of absences. The person's id and name are not set here; write stores the id itself.
SheetLine workLine(const PayMonth& month, const PayInputs& in, std::string_view today) {
  SheetLine l;
  const std::int64_t dim = month.daysInMonth;
  l.daysInMonth = dim;
  l.parts = in.parts;
  for (std::size_t i = 0; i < month.days.size(); ++i) {
    // A closed holiday inside unpaid leave costs nothing, but a weekly off inside it does count. A
    // day covered by two unpaid spans is counted once.
    if (month.closed[i]) continue;
    const auto& d = month.days[i];
    if (std::any_of(in.leave.begin(), in.leave.end(), [&](const PayLeaveSpan& s) { return s.lop && within(d, s); }))
      ++l.lopFromLeave;
  }
  l.grossPaise = in.parts.Gross();
  // lopExtra may be negative and give days back, so the sum is held between 0 and the month's
  // length: 2 days from leave with -5 by hand makes 0. lopFromLeave keeps its own count and still
  // shows the 2.
  l.lopDays = std::clamp<std::int64_t>(l.lopFromLeave + in.lopExtra, 0, dim);
  // Multiplies before dividing, so that only the final fraction is lost. A gross of 3,000,000
  // paise with 2 unpaid days of 31 gives 3,000,000 * 29 / 31 = 2,806,451, rounded to 2,806,500. A
  // month without days earns nothing and is not divided by.
  l.earnedPaise = dim > 0 ? toRupee(Paise((l.grossPaise * (dim - l.lopDays)).value() / dim)) : Paise();

  // Without a shift there is nothing to measure against, so nights, overtime and absences stay at
  // zero.
  if (in.shift) {
    // Per day: present, and the minutes of the rows that are closed.
    std::map<std::string, std::int64_t> worked;
    // Rows of one day are added together. A row still open adds 0 minutes but creates the day's
    // entry, so the person is present and, on a night shift, has the night counted.
    for (const auto& r : in.attendance) worked[r.day] += r.minutes.value_or(0);
    for (const auto& [day, minutes] : worked) {
      if (in.shift->night) ++l.nights;
      const std::int64_t excess = minutes - in.shift->minutes;
      // Less than 30 minutes over the shift counts for nothing; from there on, whole quarter hours
      // count. 29 gives 0, 44 gives 30 and 50 gives 45. This is done per day, so a short day does
      // not eat into another day's overtime.
      if (excess >= 30) l.overtimeMinutes += excess / 15 * 15;
    }
    for (std::size_t i = 0; i < month.days.size(); ++i) {
      const auto& d = month.days[i];
      // Today and later days are not over and cannot be absences yet. The days are in order, so
      // the loop can stop here.
      if (d >= today) break;
      const bool onLeave =
          std::any_of(in.leave.begin(), in.leave.end(), [&](const PayLeaveSpan& s) { return within(d, s); });
      // The length is tested because weeklyOff may be empty or shorter than the month; a day
      // beyond it is taken as a working day.
      const bool off = i < in.weeklyOff.size() && in.weeklyOff[i];
      // Paid leave excuses a day just as unpaid leave does. The count is only reported: it is not
      // part of lopDays and takes nothing off the pay unless someone enters a one-off for it.
      if (!worked.contains(d) && !onLeave && !month.closed[i] && !off) ++l.absentDays;
    }
  }
  l.nightPaise = in.parts.nightPaise * l.nights;
  // The rate is per hour and the time in minutes, hence the 60. A rate of 10,000 paise and 75
  // minutes give 750,000 / 60 = 12,500 paise. Night pay above is a plain product and is not
  // rounded.
  l.overtimePaise = toRupee(Paise((in.parts.overtimePaise * l.overtimeMinutes).value() / 60));
  l.additionsPaise = in.additions;
  l.deductionsPaise = in.deductions;

  const Paise before = l.earnedPaise + l.nightPaise + l.overtimePaise + in.additions - in.deductions;
  // An advance is recovered only out of pay that is there. With 500,000 before recovery and
  // 700,000 due, 500,000 is taken and the net is 0; the rest stays owing. If deductions have
  // already pushed pay to -20,000, nothing is recovered and the net stays -20,000.
  if (before - in.due >= Paise()) {
    l.advancePaise = in.due;
  } else {
    l.advancePaise = before > Paise() ? before : Paise();
  }
  l.netPaise = before - l.advancePaise;
  return l;
}

// Spreads one recovered total over the advances in the order given, filling the first before the
// next. With 700 recovered against advances of 500 and 400, the first is cleared and the second
// has 200 recovered and 200 left. recovered is a copy used as the running remainder.
std::vector<Advance> layAdvances(const std::vector<AdvanceRow>& rows, Paise recovered) {
  std::vector<Advance> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    const Paise got = std::min(recovered, r.amountPaise);
    recovered -= got;
    out.push_back({.id = r.id,
                   .givenOn = r.givenOn,
                   .amountPaise = r.amountPaise,
                   .monthlyPaise = r.monthlyPaise,
                   .mode = r.mode,
                   .note = r.note,
                   .recoveredPaise = got,
                   .leftPaise = r.amountPaise - got});
  }
  return out;
}

// Adds up one instalment for each advance still owing, but never more than is left of it: 3,000
// left at 5,000 a month adds 3,000. nextFirst is left out, so an advance given on the month's last
// day already counts.
Paise advanceDue(const std::vector<Advance>& laid, std::string_view nextFirst) {
  Paise due;
  for (const auto& a : laid)
    if (a.leftPaise > Paise() && a.givenOn < nextFirst) due += std::min(a.leftPaise, a.monthlyPaise);
  return due;
}

// --- the service ----------------------------------------------------------------------------------

std::string Salary::today() const { return localDay(clock_->now()); }

// A failure to write the entry is reported and swallowed, so it cannot undo or hide the work it
// describes. Callers log after that work, outside its transaction. A staffId of 0 is stored as no
// person.
void Salary::log(const Ctx& ctx, std::int64_t staffId, std::string_view action, std::string_view detail,
                 const Staff& actor) const {
  orNone(ctx, log_, "writing the pay log", {AnyFault}, [&] {
    db_->Exec(ctx, q::pay_log_insert, payActor(actor.id), payActor(staffId), action, detail, clock_->now());
  });
}

// structureFor picks the first match, so the order in which this statement returns the rows
// decides which salary counts as current.
std::vector<Structure> Salary::structures(const Ctx& ctx, std::int64_t staffId) const {
  std::vector<Structure> out;
  for (auto& r : db_->All(ctx, q::pay_structures.with(q::pay_structures_when::of_staff), staffId))
    out.push_back(structureOf(std::move(r)));
  return out;
}

std::vector<service::Payslip> Salary::payslips(const Ctx& ctx, std::int64_t staffId) const {
  return db_->All(ctx, q::pay_payslips, staffId);
}

// With a month, only what was recovered before it is counted; without one, the whole recovery to
// date. The source of the rows is a parameter, so the same reading can be made on the database or
// within a transaction.
std::vector<Advance> Salary::advances(store::On on, const Ctx& ctx, std::int64_t staffId,
                                      std::optional<std::string_view> month) const {
  const auto rows = on.All(ctx, q::pay_advances.with(q::pay_advances_when::of_staff), staffId);
  std::optional<RecoveredRow> got;
  if (month)
    got = on.Maybe(ctx, q::pay_recovered.with(q::pay_recovered_when::of_staff | q::pay_recovered_when::before),
                   staffId, *month);
  else
    got = on.Maybe(ctx, q::pay_recovered.with(q::pay_recovered_when::of_staff), staffId);
  return layAdvances(rows, got ? got->recovered : Paise());
}

// With no run it returns the default state, which the callers recognise by the status "none".
Salary::RunState Salary::run(const Ctx& ctx, std::string_view month) const {
  if (auto r = db_->Maybe(ctx, q::pay_run_of, month)) return {r->id, r->status};
  return {};
}

// Gathers the whole pay record and logs the reading last, so a reading that failed on the way
// leaves no "read" entry.
PayRecord Salary::Record(const Ctx& ctx, std::int64_t staffId, const Staff& actor) const {
  PayRecord out;
  out.staffId = staffId;
  out.name = db_->Value<std::string>(ctx, q::pay_staff_name, staffId);
  out.structures = structures(ctx, staffId);
  // The first seven characters of today are its month. A salary that begins next month is listed
  // in structures but is not yet the current one; if none has begun, current and wageShare stay at
  // their defaults.
  if (const auto* now = structureFor(out.structures, today().substr(0, 7))) {
    out.current = *now;
    out.wageShare = wageShare(*now);
  }
  if (auto e = db_->Maybe(ctx, q::pay_employment, staffId)) {
    out.bankIfsc = e->bankIfsc;
    // Only the last four characters leave the service. An account of four or fewer gives nothing,
    // since its "last four" would be the whole number.
    if (e->bankAccount.size() > 4) out.bankLast4 = e->bankAccount.substr(e->bankAccount.size() - 4);
  }
  out.advances = advances(*db_, ctx, staffId, std::nullopt);
  out.payslips = payslips(ctx, staffId);
  log(ctx, staffId, "read", "pay record", actor);
  return out;
}

void Salary::SetStructure(const Ctx& ctx, std::int64_t staffId, const Structure& s, const Staff& actor) const {
  checkMonth(s.fromMonth);
  // Zero is allowed for any part, and a negative amount in one of them refuses the whole salary.
  for (Paise p : {s.basicPaise, s.daPaise, s.hraPaise, s.conveyancePaise, s.specialPaise, s.otherPaise, s.nightPaise,
                  s.overtimePaise})
    if (p < Paise()) throw refuse(ErrPayAmount, 400);
  // The name is not used. The read stands before the write so that a failure here leaves nothing
  // stored.
  db_->Value<std::string>(ctx, q::pay_staff_name, staffId);
  db_->Exec(ctx, q::pay_structure_put, staffId, s.fromMonth, s.basicPaise.value(), s.daPaise.value(),
            s.hraPaise.value(), s.conveyancePaise.value(), s.specialPaise.value(), s.otherPaise.value(),
            s.nightPaise.value(), s.overtimePaise.value(), payActor(actor.id), clock_->now());
  log(ctx, staffId, "salary set", fmt::format("from {} · gross {}", s.fromMonth, s.Gross().Display()), actor);
}

void Salary::GiveAdvance(const Ctx& ctx, std::int64_t staffId, const Advance& a, const Staff& actor) const {
  // Both must be at least one paisa. A monthly amount of zero would make advanceDue add nothing,
  // and the advance would never be recovered.
  if (a.amountPaise < Paise(1) || a.monthlyPaise < Paise(1)) throw refuse(ErrPayAdvance, 400);
  if (!payMode(a.mode)) throw refuse(ErrPayMode, 400);
  std::string on(trimSpace(a.givenOn));
  // A missing or unreadable date is replaced by today, not refused: "2024-5-3" has 8 characters
  // and so becomes today. The length test keeps the stored text comparable with other days, which
  // advanceDue depends on.
  if (on.size() != 10 || !startOfDay(on)) on = today();
  db_->Value<std::string>(ctx, q::pay_staff_name, staffId);
  db_->Exec(ctx, q::pay_advance_insert, staffId, on, a.amountPaise.value(), a.monthlyPaise.value(), a.mode,
            trimSpace(a.note), payActor(actor.id), clock_->now());
  log(ctx, staffId, "advance given", fmt::format("{} · {} a month", a.amountPaise.Display(), a.monthlyPaise.Display()),
      actor);
}

std::vector<service::Payslip> Salary::MyPayslips(const Ctx& ctx, std::int64_t staffId) const {
  return payslips(ctx, staffId);
}

service::Sheet Salary::Sheet(const Ctx& ctx, std::string_view month, const Staff& actor) const {
  checkMonth(month);
  service::Sheet out{.month = std::string(month), .status = "none"};
  const auto r = db_->Maybe(ctx, q::pay_run_of, month);
  // A month without a run is an answer, not an error: status "none" and no lines. It returns
  // before the log is written.
  if (!r) return out;
  out.status = r->status;
  out.lockedBy = r->lockedBy;
  // lockedAt stays empty when the stored time does not parse.
  if (const auto at = ParseSQLTime(r->lockedAt)) out.lockedAt = RFC3339(*at);
  for (auto& row : db_->All(ctx, q::pay_lines, r->id)) {
    SheetLine l{.staffId = row.staffId,
                .name = std::move(row.name),
                .daysInMonth = row.daysInMonth,
                .lopDays = row.lopDays,
                .lopFromLeave = row.lopFromLeave,
                .absentDays = row.absentDays,
                .grossPaise = row.grossPaise,
                .earnedPaise = row.earnedPaise,
                .nights = row.nights,
                .nightPaise = row.nightPaise,
                .overtimeMinutes = row.overtimeMinutes,
                .overtimePaise = row.overtimePaise,
                .advancePaise = row.advancePaise,
                .additionsPaise = row.additionsPaise,
                .deductionsPaise = row.deductionsPaise,
                .netPaise = row.netPaise,
                .paidMode = std::move(row.paidMode),
                .paidOn = std::move(row.paidOn)};
    // A stored text that does not read leaves the parts empty.
    l.parts = orNone(ctx, log_, "reading a salary line's parts", {json::ErrDecode}, [&] {
                // Decoded into a local first, so a text that fails halfway cannot leave half a
                // salary in the line. The figures come from their own columns and are unaffected.
                Structure parts;
                json::decode(row.parts, parts);
                return parts;
              }).value_or(Structure());
    // The total is of net pay as stored, so a line with a negative net lowers it.
    out.totalPaise += l.netPaise;
    out.lines.push_back(std::move(l));
  }
  out.extras = db_->All(ctx, q::pay_extras, r->id);
  log(ctx, 0, "read", fmt::format("salary sheet {}", month), actor);
  return out;
}

// The one place where lines are made. In a single transaction it takes the run, adds the one-off
// if there is one, reads the inputs, replaces the lines and locks if asked. A throw at any step
// leaves the earlier sheet as it was. The month must already be checked.
void Salary::write(const Ctx& ctx, std::string_view month, bool create, bool lock, const Staff& actor,
                   const Extra* extra) const {
  const std::string nextFirst = nextMonthFirst(month);
  // One moment for the whole work-out: a lock's time is its last work-out's.
  const Time at = clock_->now();
  const std::string now = localDay(at);
  db_->InTx(ctx, [&](store::Tx& tx) {
    // WorkOut asks for this each time, also for a month worked out before, so the insert has to
    // put up with a run that exists.
    if (create) tx.Exec(ctx, q::pay_run_insert, month, at);
    const auto r = tx.Maybe(ctx, q::pay_run_take, month);
    if (!r) throw refuse(ErrPayNoRun, 409);
    // The status is tested again here although AddExtra and Lock have looked already, because
    // another request may have locked the run since.
    if (r->status == "locked") throw refuse(ErrPayLocked, 409);
    if (extra) {
      // The person must be on the sheet as it stands, so this comes before the lines are deleted.
      // The one-off is stored before the sums are read below, which is how it enters the fresh
      // figures.
      if (tx.Value<std::int64_t>(ctx, q::pay_line_count, r->id, extra->staffId) == 0)
        throw refuse(ErrPayNoLine, 400);
      tx.Exec(ctx, q::pay_extra_insert, r->id, extra->staffId, extra->kind, extra->amount, extra->why,
              payActor(actor.id), at);
    }

    const auto closedDays = tx.All<std::string>(ctx, q::pay_closed_days, fmt::format("{}-01", month), nextFirst);
    const PayMonth cal = calendarOf(month, std::set<std::string>(closedDays.begin(), closedDays.end()));
    const std::string& firstDay = cal.days.front();

    std::map<std::int64_t, std::vector<Structure>> structures;
    // Unfiltered, so it reads everybody's salaries at once. Grouping keeps the order of the rows
    // within a person, and structureFor needs that order.
    for (auto& s : tx.All(ctx, q::pay_structures.with(0))) {
      // Read before the row is moved from.
      const auto who = s.staffId;
      structures[who].push_back(structureOf(std::move(s)));
    }
    std::map<std::int64_t, ShiftSpan> shifts;
    for (const auto& s : tx.All(ctx, q::pay_shifts)) shifts[s.id] = {shiftMinutes(s.starts, s.ends), s.isNight};
    std::map<std::int64_t, std::vector<PayLeaveSpan>> leave;
    for (auto& l : tx.All(ctx, q::pay_leave, firstDay, nextFirst))
      leave[l.staffId].push_back({std::move(l.fromDay), std::move(l.toDay), l.lop});
    std::map<std::int64_t, std::vector<WorkedRow>> worked;
    for (auto& a : tx.All(ctx, q::pay_attendance, firstDay, nextFirst))
      worked[a.staffId].push_back({std::move(a.day), workedMinutes(a.clockIn, a.clockOut)});
    std::map<std::int64_t, std::map<std::string, std::int64_t>> sums;
    for (auto& x : tx.All(ctx, q::pay_extra_sums, r->id)) sums[x.staffId][x.kind] = x.amount;
    std::map<std::int64_t, std::vector<AdvanceRow>> given;
    for (auto& a : tx.All(ctx, q::pay_advances.with(0))) {
      const auto who = a.staffId;
      given[who].push_back(std::move(a));
    }
    // Only months before this one count. If this month's own line were included, working the sheet
    // out a second time would take its first recovery as already paid and lower what is due.
    std::map<std::int64_t, Paise> recovered;
    for (const auto& g : tx.All(ctx, q::pay_recovered.with(q::pay_recovered_when::before), month))
      recovered[g.staffId] = g.recovered;

    const auto people = tx.All(ctx, q::pay_people, firstDay);
    // Only people with a weekly off of their own go into the map; the others are left to
    // isWeeklyOff to settle.
    WeeklyOffMap offs;
    for (const auto& p : people)
      if (p.weeklyOff != 0) offs[p.id] = static_cast<int>(p.weeklyOff);

    tx.Exec(ctx, q::pay_run_worked, at, r->id);
    // Lines are replaced, not updated, so a person who no longer qualifies drops off the sheet. No
    // payment mark is lost by it: MarkPaid works only on a locked run, and a locked run never gets
    // this far.
    tx.Exec(ctx, q::pay_lines_delete, r->id);
    for (const auto& p : people) {
      const auto found = structures.find(p.id);
      // Someone without a salary, or whose first salary begins after this month, gets no line, and
      // therefore cannot be given a one-off either.
      if (found == structures.end()) continue;
      const Structure* parts = structureFor(found->second, month);
      if (!parts) continue;
      PayInputs in{.parts = *parts, .leave = std::move(leave[p.id])};
      // A shift id that is not among the shifts read is treated as no shift: attendance is not
      // passed on, and the line shows no nights, overtime or absences.
      if (const auto s = shifts.find(p.shiftId); p.shiftId != 0 && s != shifts.end()) {
        in.shift = s->second;
        in.attendance = std::move(worked[p.id]);
        for (const auto& d : cal.days) in.weeklyOff.push_back(isWeeklyOff(offs, p.id, dateOf(d)));
      }
      // Looking up with [] gives 0 for a kind that has no one-offs, so a person without any needs
      // no special case.
      auto& own = sums[p.id];
      in.lopExtra = own["lop_days"];
      in.additions = Paise(own["addition"]);
      in.deductions = Paise(own["deduction"]);
      // The advances are laid out against earlier recoveries first, so the instalment is measured
      // on what was still owing when this month began.
      in.due = advanceDue(layAdvances(given[p.id], recovered[p.id]), nextFirst);

      const SheetLine l = workLine(cal, in, now);
      tx.Exec(ctx, q::pay_line_insert, r->id, p.id, l.daysInMonth, l.lopDays, l.lopFromLeave, l.absentDays,
              l.grossPaise.value(), l.earnedPaise.value(), l.nights, l.nightPaise.value(), l.overtimeMinutes,
              l.overtimePaise.value(), l.advancePaise.value(), l.additionsPaise.value(), l.deductionsPaise.value(),
              l.netPaise.value(), json::encode(*parts));
    }
    // Comes after the lines and in the same transaction, so a locked run always holds figures from
    // its final work-out.
    if (lock) tx.Exec(ctx, q::pay_run_lock, payActor(actor.id), at, r->id);
  });
}

// Creates the run if needed and may be repeated until the month is locked. The entry is logged
// after the transaction has committed, and reading the sheet back adds a "read" entry of its own.
service::Sheet Salary::WorkOut(const Ctx& ctx, std::string_view month, const Staff& actor) const {
  checkMonth(month);
  write(ctx, month, true, false, actor, nullptr);
  log(ctx, 0, "worked out", fmt::format("salary sheet {}", month), actor);
  return Sheet(ctx, month, actor);
}

service::Sheet Salary::AddExtra(const Ctx& ctx, std::string_view month, Extra e, const Staff& actor) const {
  checkMonth(month);
  // An early look, so that a locked or missing run is reported before any complaint about the
  // one-off itself. The check that counts is the one inside write.
  const auto r = run(ctx, month);
  if (r.status == "locked") throw refuse(ErrPayLocked, 409);
  if (r.status == "none") throw refuse(ErrPayNoRun, 409);
  // Trimmed before the test, so a reason made of blanks is refused and the stored one has none
  // around it.
  e.why = std::string(trimSpace(e.why));
  if (e.why.empty()) throw refuse(ErrSayWhy, 400);
  // Money is entered as a positive amount and the kind gives the direction; a deduction is
  // subtracted in workLine.
  const bool money = (e.kind == "addition" || e.kind == "deduction") && e.amount > 0 && e.amount <= MaxAmount.value();
  // Days may be negative, to give back unpaid days, but not zero, which would change nothing. The
  // limit of 31 is a bound on the entry; workLine still holds the result within the month.
  const bool days = e.kind == "lop_days" && e.amount != 0 && e.amount >= -31 && e.amount <= 31;
  if (!money && !days) throw refuse(ErrPayAmount, 400);
  // The one-off and the fresh figures commit together, on a run no lock has taken meanwhile.
  write(ctx, month, false, false, actor, &e);
  log(ctx, e.staffId, "one-off", fmt::format("{} {} {} · {}", month, e.kind, e.amount, e.why), actor);
  log(ctx, 0, "worked out", fmt::format("salary sheet {}", month), actor);
  return Sheet(ctx, month, actor);
}

service::Sheet Salary::Lock(const Ctx& ctx, std::string_view month, const Staff& actor) const {
  checkMonth(month);
  // These checks give an early refusal. A run locked between here and write is still caught inside
  // the transaction.
  const auto r = run(ctx, month);
  if (r.status == "none") throw refuse(ErrPayNoRun, 409);
  if (r.status == "locked") throw refuse(ErrPayLocked, 409);
  // Worked out a last time and locked in one transaction: nothing can change between the two.
  write(ctx, month, false, true, actor, nullptr);
  const auto detail = fmt::format("salary sheet {}", month);
  // Three entries for one act: the figures were worked out, read and locked. They are written only
  // once write has committed, and Sheet adds its own "read" after them.
  log(ctx, 0, "worked out", detail, actor);
  log(ctx, 0, "read", detail, actor);
  log(ctx, 0, "locked", detail, actor);
  return Sheet(ctx, month, actor);
}

void Salary::MarkPaid(const Ctx& ctx, std::string_view month, std::int64_t staffId, std::string_view mode,
                      const Staff& actor) const {
  if (!payMode(mode)) throw refuse(ErrPayMode, 400);
  checkMonth(month);
  const auto r = run(ctx, month);
  // Covers a month with no run as well, since its status is not "locked" either. Once locked, the
  // run's lines are no longer replaced by write, so the id read here can be used for the update
  // that follows.
  if (r.status != "locked") throw refuse(ErrPayNotLocked, 409);
  // No row touched means the person has no line on this sheet. That is refused before the log, so
  // "paid" is noted only when a line was marked.
  if (db_->Exec(ctx, q::pay_mark_paid, mode, today(), payActor(actor.id), r.id, staffId).rowsAffected == 0)
    throw refuse(ErrPayNoLine, 400);
  log(ctx, staffId, "paid", fmt::format("{} · {}", month, mode), actor);
}

}  // namespace sv::service
