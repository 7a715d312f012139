// The actions on a stay while the patient is in (a move, another consultant, a second opinion,
// fit to go, the police told) and its two ends: discharge and cancellation.
//
// Each change runs in one transaction that begins with a write made on the condition that the
// stay is still open (and, for a move or a discharge, that the patient is still in the bed read
// before it), so an action that lost to another one at the same moment changes nothing and says
// why. Times given are the clinic's minutes, and "now" is the database's time, as the admission's
// own; the events go out after the commit.
#include <chrono>

#include <fmt/format.h>

#include "core/text.hpp"
#include "domain/tables.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/queries.hpp"
#include "modules/wards/rows.hpp"
#include "modules/wards/stay_money.hpp"
#include "realtime/event.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// A line's text with its note, when there is one.
std::string noted(std::string text, std::string_view note) {
  if (const auto n = trimSpace(note); !n.empty()) fmt::format_to(std::back_inserter(text), " · {}", n);
  return text;
}

Time toMinute(Time t) { return std::chrono::floor<std::chrono::minutes>(t); }

}  // namespace

StayView Admissions::open(const Ctx& ctx, std::int64_t stayId) const {
  auto s = Stay(ctx, stayId);
  if (!s.dischargedStored.empty() || !s.cancelledAt.empty()) throw refuse(ErrStayEnded, 400);
  return s;
}

void Admissions::lost(const Ctx& ctx, store::On on, std::int64_t stayId) const {
  const auto head = on.Maybe(ctx, q::stay_head, stayId);
  if (!head) throw Error(ErrNotFound);
  if (!head->open) throw refuse(ErrStayEnded, 400);
  throw refuse(ErrJustMoved, 400);
}

std::optional<Time> Admissions::when(const Ctx& ctx, std::string_view text, const StayView& s) const {
  if (trimSpace(text).empty()) return std::nullopt;
  const auto now = clock_->now();
  const auto t = localMinute(text);
  const auto admitted = ParseSQLTime(s.admittedStored);
  if (!t || !admitted || *t < toMinute(*admitted) || *t > now + std::chrono::minutes(1))
    throw refuse(ErrBadTime, 400);
  // Earlier than the current bed would close its history before it began, and charge those
  // hours' bed-days to the wrong bed.
  if (auto since = db_->Maybe<std::string>(ctx, q::stay_bed_since, s.id))
    if (auto from = ParseSQLTime(*since); from && *t < toMinute(*from)) throw refuse(ErrBeforeBed, 400);
  return *t;
}

void Admissions::leaveBed(const Ctx& ctx, store::On tx, std::int64_t stayId, std::optional<Time> at) const {
  tx.Exec(ctx, q::stay_leave_bed, at, stayId);
}

StayView Admissions::MoveBed(const Ctx& ctx, std::int64_t stayId, std::int64_t bedId, std::string_view atText,
                             std::string_view why, const Staff& by) const {
  const auto s = open(ctx, stayId);
  if (bedId == s.bedId) throw refuse(ErrAlreadySo, 400);
  const auto at = when(ctx, atText, s);
  if (bedState(ctx, *db_, bedId).state != "free") throw refuse(ErrBedTaken, 400);
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    std::int64_t changed = 0;
    try {
      changed = tx.Exec(ctx, q::stay_move, bedId, stayId, s.bedId).rowsAffected;
    } catch (const std::exception& e) {
      // Another stay took the bed since it was read free.
      if (store::IsUniqueViolation(e)) throw refuse(ErrBedTaken, 400);
      throw;
    }
    if (changed == 0) lost(ctx, tx, stayId);
    // The new bed's open ward is held to the commit, so that closing it waits for the move.
    const auto ward = tx.Maybe(ctx, q::admit_ward_of_bed, bedId);
    if (!ward) throw refuse(ErrBedTaken, 400);
    leaveBed(ctx, tx, stayId, at);
    tx.Exec(ctx, q::stay_next_bed, stayId, bedId, at);
    tx.Exec(ctx, q::bed_left, at, s.bedId);
    eventAt(ctx, tx, stayId, by.id, at, "moved",
            noted(fmt::format("Moved {} → {}, {}", s.bed, ward->label, ward->name), why));
  });
  publish(ctx, realtime::kind::Moved, stayId);
  return Stay(ctx, stayId);
}

StayView Admissions::ChangeConsultant(const Ctx& ctx, std::int64_t stayId, std::int64_t doctorId,
                                      std::string_view note, const Staff& by) const {
  const auto s = open(ctx, stayId);
  if (doctorId == s.consultantId) throw refuse(ErrAlreadySo, 400);
  clinician(ctx, *db_, doctorId);
  const auto doctor = db_->One<std::string>(ctx, q::admit_doctor_name, doctorId);
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    if (tx.Exec(ctx, q::stay_consultant, doctorId, stayId).rowsAffected == 0) lost(ctx, tx, stayId);
    tx.Exec(ctx, q::stay_visit_doctor, doctorId, s.visitId);
    eventAt(ctx, tx, stayId, by.id, std::nullopt, "consultant",
            noted(fmt::format("Now under {}, was {}", doctor, s.consultant), note));
  });
  publish(ctx, realtime::kind::Consultant, stayId);
  return Stay(ctx, stayId);
}

StayView Admissions::AlsoSeenBy(const Ctx& ctx, std::int64_t stayId, std::int64_t doctorId, std::string_view note,
                                const Staff& by) const {
  open(ctx, stayId);
  clinician(ctx, *db_, doctorId);
  const auto doctor = db_->One<std::string>(ctx, q::admit_doctor_name, doctorId);
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    // Nothing of the stay changes, so its row is held rather than written.
    if (!tx.Maybe<std::int64_t>(ctx, q::stay_lock_open, stayId)) lost(ctx, tx, stayId);
    eventAt(ctx, tx, stayId, by.id, std::nullopt, "opinion", noted("Also seen by " + doctor, note));
  });
  return Stay(ctx, stayId);
}

StayView Admissions::FitToGo(const Ctx& ctx, std::int64_t stayId, std::string_view note, const Staff& by) const {
  open(ctx, stayId);
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    if (tx.Exec(ctx, q::stay_fit, store::orNull(by.id), stayId).rowsAffected == 0) lost(ctx, tx, stayId);
    eventAt(ctx, tx, stayId, by.id, std::nullopt, "fit", noted("Fit to go home", note));
  });
  publish(ctx, realtime::kind::Fit, stayId);
  return Stay(ctx, stayId);
}

StayView Admissions::PoliceTold(const Ctx& ctx, std::int64_t stayId, const Staff& by) const {
  const auto s = Stay(ctx, stayId);
  if (!s.isMlc) throw Error(ErrNotFound);
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    if (tx.Exec(ctx, q::stay_police, stayId).rowsAffected == 0) throw Error(ErrNotFound);
    eventAt(ctx, tx, stayId, by.id, std::nullopt, "police", "Police told of the discharge · " + std::string(s.policeStation));
  });
  return Stay(ctx, stayId);
}

StayView Admissions::Discharge(const Ctx& ctx, std::int64_t stayId, DischargeInput in, const Staff& by) const {
  const auto s = open(ctx, stayId);
  const auto& titles = tables().outcomeLabels;
  const auto title = titles.find(in.kind);
  if (title == titles.end()) throw refuse(ErrLeavingKind, 400);
  const std::string note(trimSpace(in.note));
  if (note.empty() && (in.kind == "referred" || in.kind == "died")) throw refuse(ErrLeavingNote, 400);
  const auto at = when(ctx, in.at, s);
  // The doctor's word (asked only of going home) comes first on the list, the police after it.
  const auto items = checklist(s, in.kind);
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!items[i].done && !items[i].fact.value_or(false))
      throw refuse(i == 0 && in.kind == "home" ? ErrNotFit : ErrPoliceFirst, 400);
  // Days posted here stay posted if the discharge then fails; posting again never doubles them.
  postStay(ctx, stayId, at.value_or(clock_->now()), true);
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    if (tx.Exec(ctx, q::stay_discharge, at, in.kind, note, store::orNull(by.id), stayId, s.bedId).rowsAffected == 0)
      lost(ctx, tx, stayId);
    tx.Exec(ctx, q::bed_left, at, s.bedId);
    leaveBed(ctx, tx, stayId, at);
    tx.Exec(ctx, q::stay_visit_close, at, s.visitId);
    eventAt(ctx, tx, stayId, by.id, at, "discharged", noted(title->second, note));
  });
  publish(ctx, realtime::kind::Discharged, stayId);
  return Stay(ctx, stayId);
}

StayView Admissions::Cancel(const Ctx& ctx, std::int64_t stayId, std::string_view reason, const Staff& by) const {
  const auto s = open(ctx, stayId);
  const std::string why(trimSpace(reason));
  if (why.empty()) throw refuse(ErrCancelWhy, 400);
  // Asked before and again inside the transaction: work ordered or money taken between the two
  // would otherwise be left on a cancelled stay.
  auto nothingTaken = [&](store::On on) {
    if (on.Value<std::int64_t>(ctx, q::stay_work_count, s.visitId) > 0) throw refuse(ErrWorkOrdered, 400);
    if (on.Value<std::int64_t>(ctx, q::stay_payment_count, stayId) > 0 || held(ctx, on, stayId, 0) > Paise())
      throw refuse(ErrMoneyTaken, 400);
  };
  nothingTaken(*db_);
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    if (tx.Exec(ctx, q::stay_cancel, why, stayId).rowsAffected == 0) lost(ctx, tx, stayId);
    nothingTaken(tx);
    leaveBed(ctx, tx, stayId, std::nullopt);
    tx.Exec(ctx, q::stay_visit_cancel, s.visitId);
    tx.Exec(ctx, q::stay_bills_cancel, stayId);
    eventAt(ctx, tx, stayId, by.id, std::nullopt, "cancelled", "Admission cancelled · " + why);
  });
  publish(ctx, realtime::kind::Cancelled, stayId);
  return Stay(ctx, stayId);
}

}  // namespace sv::service
