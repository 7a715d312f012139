// Putting a day's attendance right: a person asks (a missed clock-out, a missed clock-in, a duty
// away), someone else decides, and only an approval changes the attendance.
#include "core/ctx.hpp"
#include "core/text.hpp"
#include "domain/documents.hpp"
#include "domain/records.hpp"
#include "modules/payroll/attendance.hpp"
#include "modules/payroll/queries.hpp"
#include "modules/payroll/staff_settings.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

FixAsk fixAskOf(FixRow r) {
  return {.id = r.id,
          .staffId = r.staffId,
          .name = std::move(r.name),
          .day = std::move(r.day),
          .kind = std::move(r.kind),
          .from = localStamp(r.fromAt),
          .to = localStamp(r.toAt),
          .why = std::move(r.why),
          .status = std::move(r.status),
          .decidedBy = std::move(r.decidedBy),
          .decidedWhy = std::move(r.decidedWhy)};
}

}  // namespace

std::vector<FixAsk> Attendance::Fixes(const Ctx& ctx, std::string_view status, std::int64_t staffId) const {
  const bool byStatus = !status.empty(), byStaff = staffId != 0;
  const auto query = q::fix_list.with((byStatus ? q::fix_list_when::status : 0u) |
                                      (byStaff ? q::fix_list_when::staff : 0u));
  std::vector<FixRow> rows;
  if (byStatus && byStaff)
    rows = db_->All(ctx, query, status, staffId);
  else if (byStatus)
    rows = db_->All(ctx, query, status);
  else if (byStaff)
    rows = db_->All(ctx, query, staffId);
  else
    rows = db_->All(ctx, query);
  std::vector<FixAsk> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(fixAskOf(std::move(r)));
  return out;
}

FixAsk Attendance::AskFix(const Ctx& ctx, const Staff& by, const NewFix& fix) const {
  const auto why = trimSpace(fix.why);
  if (why.empty()) throw refuse(ErrFixWhy, 400);
  const auto day = startOfDay(fix.day);
  if (!day) throw refuse(ErrFixTimes, 400);
  // A clock time placed on that day; blank is not given.
  const auto onDay = [&](std::string_view text) -> std::optional<Time> {
    if (trimSpace(text).empty()) return std::nullopt;
    const auto minute = clock(text);
    if (!minute) throw refuse(ErrFixTimes, 400);
    return *day + std::chrono::minutes(*minute);
  };
  auto from = onDay(fix.from), to = onDay(fix.to);
  // An end not after the start is the next morning's: a duty overnight.
  if (from && to && *to <= *from) to = addDate(*day, 0, 0, 1) + (*to - *day);
  if (fix.kind == "missed_out") {
    if (!to) throw refuse(ErrFixTimes, 400);
    from.reset();
  } else if (fix.kind == "missed_in") {
    if (!from) throw refuse(ErrFixTimes, 400);
  } else if (fix.kind == "on_duty") {
    if (!from || !to) throw refuse(ErrFixTimes, 400);
  } else {
    throw refuse(ErrFixKind, 400);
  }
  const Time now = clock_->now();
  if ((from && *from > now) || (to && *to > now)) throw refuse(ErrFixTimes, 400);
  const auto id = db_->InsertID(ctx, q::fix_insert, by.id, fix.day, fix.kind, from, to, why, by.id, now);
  for (auto& f : Fixes(ctx, "", by.id))
    if (f.id == id) return std::move(f);
  throw Error(ErrNotFound);
}

void Attendance::Decide(const Ctx& ctx, std::int64_t id, bool approve, std::string_view why, const Staff& by) const {
  const auto fix = db_->Maybe(ctx, q::fix_of, id);
  if (!fix) throw Error(ErrNotFound);
  if (fix->status != "asked") throw refuse(ErrDecided, 409);
  if (fix->staffId == by.id) throw refuse(ErrFixOwn, 409);
  const auto reason = trimSpace(why);
  if (!approve && reason.empty()) throw refuse(ErrFixWhy, 400);
  const Time now = clock_->now();
  db_->InTx(ctx, [&](store::Tx& tx) {
    // Held as a punch holds it, so that the person's own punch cannot cross the change.
    tx.Maybe<std::int64_t>(ctx, q::attendance_staff_lock, fix->staffId);
    if (tx.Exec(ctx, q::fix_decide, approve ? "approved" : "refused", by.id, now, reason, id).rowsAffected == 0)
      throw refuse(ErrDecided, 409);
    if (!approve) return;
    const auto from = ParseSQLTime(fix->fromAt), to = ParseSQLTime(fix->toAt);
    if (fix->kind == "missed_out") {
      const auto open = tx.Maybe(ctx, q::fix_open_on_day, fix->staffId, fix->day);
      if (!open) throw refuse(ErrFixNoOpen, 409);
      // A clock-out at or before its clock-in would count negative time on the board and in pay.
      const auto since = ParseSQLTime(open->clockIn);
      if (!to || !since || *to <= *since) throw refuse(ErrFixTimes, 400);
      tx.Exec(ctx, q::attendance_close, *to, open->id);
      return;
    }
    tx.Exec(ctx, q::fix_attendance_insert, fix->staffId, fix->day, from, to,
            fix->kind == "missed_in" ? "fix" : "duty", id);
  });
}

}  // namespace sv::service
