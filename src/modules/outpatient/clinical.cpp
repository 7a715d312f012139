/*
 * Carries a visit through the doctor's hands: called in, consultation saved, closed.
 * SaveConsultation checks the request first, then writes the record, prescription, advice and bill
 * in one transaction, and announces a new bill only once that has committed. CallIn and CloseVisit
 * each make one conditional update and publish an event only when it changed a row, so a repeated
 * call stays silent. Prescription lines are known by their position in the request, which ties the
 * lines already stored to those sent again.
 */
#include "modules/outpatient/clinical.hpp"

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/desk/appointments.hpp"
#include "modules/outpatient/queries.hpp"
#include "modules/outpatient/rows.hpp"
#include "core/wrapped.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// The form in which a line is kept. Both the comparison with stored lines and the insert use it,
// so stray spaces around a drug name do not count as a change. Days of 0 or less become null.
ConsultRxLine stored(const PrescriptionLine& l, std::int64_t position) {
  return {.drug = std::string(trimSpace(l.drug)),
          .dose = l.dose,
          .frequency = l.frequency,
          .instructions = l.instructions,
          .days = l.days > 0 ? std::optional<std::int64_t>(l.days) : std::nullopt,
          .sortOrder = position};
}

}  // namespace


// Any kind other than the two named, even an unknown one, answers the lab's permission.
std::string_view workPermission(std::string_view kind) {
  if (kind == "procedure") return "care.procedures";
  if (kind == "pharmacy") return "pharmacy.dispense";
  return "lab.queue";
}

Clinical::Clinical(store::DB& db, realtime::Hub& hub, Billing& billing) : Clinical(db, hub, billing, systemClock) {}
Clinical::Clinical(store::DB& db, realtime::Hub& hub, Billing& billing, const Clock& clock)
    : db_(&db), hub_(&hub), billing_(&billing), clock_(&clock) {}

// Runs inside the caller's transaction, so a refusal here also undoes the consultation written
// before it.
void Clinical::savePrescription(const Ctx& ctx, store::On on, std::int64_t visitId, std::int64_t saverId,
                                const std::vector<PrescriptionLine>& lines) const {
  // Lines the pharmacy has handed out against, or holds goods against on a bill that is not
  // cancelled, stay as they are: the save may repeat them unchanged, never alter or drop them.
  const auto kept = on.All<std::int64_t>(ctx, q::prescription_handed_or_held, visitId);
  std::set<std::int64_t> matched;  // request positions that are kept lines
  // The ids as the text of a JSON array for the queries below: 7 and 9 give "[7,9]", none gives
  // "[]".
  std::string keptIds = "[";
  for (auto id : kept) {
    const auto s = on.One(ctx, q::prescription_line, id);
    // A negative order would turn into a huge index, hence the separate test for it below. A kept
    // line at position 2 is refused when only two lines are sent, and likewise when it has moved
    // to another position.
    const auto at = static_cast<std::size_t>(s.sortOrder);
    if (s.sortOrder < 0 || at >= lines.size() || stored(lines[at], s.sortOrder) != s)
      throw refuse(ErrPrescriptionDispensed, 409);
    matched.insert(s.sortOrder);
    keptIds += (keptIds.size() > 1 ? "," : "") + std::to_string(id);
  }
  keptIds += "]";
  wrapped("clearing the prescription", [&] {
    // A hold of a cancelled bill keeps no line: it lets go of the line before the line goes.
    on.Exec(ctx, q::prescription_release_holds, visitId, keptIds);
    on.Exec(ctx, q::prescription_clear_lines, visitId, keptIds);
  });
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = stored(lines[i], static_cast<std::int64_t>(i));
    // A line without a drug is skipped but still uses up its position: A, blank, B are stored at 0
    // and 2. Kept lines are still in the table, so inserting them would double them.
    if (line.drug.empty() || matched.contains(line.sortOrder)) continue;
    wrapped(fmt::format("saving prescription line {}", quote(lines[i].drug)), [&] {
      on.Exec(ctx, q::prescription_insert_line, visitId, line.drug, line.dose, line.frequency, line.days,
              line.instructions, saverId, line.sortOrder);
    });
  }
}

// Answers no bill when nothing was ordered. The checks ahead of the transaction refuse bad input
// before anything is written.
std::optional<Invoice> Clinical::SaveConsultation(const Ctx& ctx, std::int64_t visitId, const Staff& saver,
                                                  const SaveConsultationRequest& in) const {
  const auto visit = db_->Maybe(ctx, q::consult_visit, visitId);
  if (!visit) throw Error(ErrNotFound);

  const std::string review(trimSpace(in.reviewOn));
  // Once the date is known to parse, comparing the YYYY-MM-DD texts orders them as days. For a
  // visit on 2026-03-10 the 10th is refused and the 11th passes.
  if (!review.empty() && (!startOfDay(review) || review <= visit->tokenDate)) throw refuse(ErrReviewDay, 400);

  std::optional<std::int64_t> referTo;
  // No referral, or one to the saver themselves, is stored as none and not refused.
  if (in.referTo > 0 && in.referTo != saver.id) {
    if (db_->Value<std::int64_t>(ctx, q::consult_referral_doctors, in.referTo) == 0) throw refuse(ErrNotADoctor, 400);
    referTo = in.referTo;
  }

  const Time now = clock_->now();
  // The record and the work it orders are saved together: a bill that cannot be raised leaves the
  // consultation as it was, so the doctor's retry orders the work once.
  std::optional<Invoice> bill;
  // Tells a newly made bill from lines added to a stay's open one; only the new bill is announced.
  bool raised = false;
  db_->InTx(ctx, [&](store::Tx& tx) {
    store::On on(*db_, tx);
    // The visit is held for the save, so that two first saves at once make one record.
    std::optional<std::int64_t> consultation;
    wrapped("reading the consultation", [&] {
      // The lock has to come before the read: without it two saves could both find no consultation
      // and both insert one.
      tx.One<std::int64_t>(ctx, q::outpatient_lock_visit, visitId);
      consultation = tx.Maybe<std::int64_t>(ctx, q::consult_of_visit, visitId);
    });
    if (!consultation)
      tx.Exec(ctx, q::consult_insert, visitId, saver.id, in.complaint, in.examination, in.diagnosis, in.icdCode,
              in.advice, review, referTo, now, now);
    else
      tx.Exec(ctx, q::consult_update, in.complaint, in.examination, in.diagnosis, in.icdCode, in.advice, review,
              referTo, now, *consultation);
    savePrescription(ctx, on, visitId, saver.id, in.prescription);

    // The advice is replaced whole, so the old rows go before the new ones are written.
    tx.Exec(ctx, q::consult_clear_advice, visitId);
    for (const auto& a : in.advised) {
      std::string text(trimSpace(a.text));
      // A rate item sent without words takes the item's name. An unknown item throws and undoes
      // the whole save, while an entry with neither item nor words is skipped.
      if (a.rateItemId > 0 && text.empty()) {
        auto name = tx.Maybe<std::string>(ctx, q::consult_rate_item_name, a.rateItemId);
        if (!name) throw Error(ErrNotFound);
        text = std::move(*name);
      }
      if (text.empty()) continue;
      wrapped(fmt::format("saving outside advice {}", quote(text)), [&] {
        tx.Exec(ctx, q::consult_insert_advice, visitId,
                a.rateItemId > 0 ? std::optional<std::int64_t>(a.rateItemId) : std::nullopt, text, saver.id);
      });
    }
    tx.Exec(ctx, q::consult_visit_in_service, now, visitId);

    // Leaves only the transaction's function: what was written above still commits, and the bill
    // stays empty.
    if (in.orders.empty()) return;
    if (visit->kind == VisitKind::IP) {
      // A patient in a bed has the work on the stay's open bill, started at once.
      if (auto open = tx.Maybe<std::int64_t>(ctx, q::outpatient_open_bill_of_visit, visitId)) {
        bill = billing_->addLinesTx(ctx, tx, *open, in.orders, saver.id);
      } else {
        bill = billing_->createInvoiceTx(ctx, tx, visit->patientId, visitId, Till::Reception, saver.id, in.orders);
        raised = true;
      }
      // Applies to an open bill and a new one alike. The return after it means that a stay's bill
      // never takes the discount suggestion below.
      billing_->startIfInBed(ctx, on, *bill, saver.id);
      return;
    }
    bill = billing_->createInvoiceTx(ctx, tx, visit->patientId, visitId, Till::Reception, saver.id, in.orders);
    raised = true;
    // Needs the bill's id, so it follows the billing, but shares its transaction: the work is not
    // released if the bill is undone.
    if (visit->kind == VisitKind::Casualty)
      billing_->releaseBeforePayment(ctx, on, bill->id, visitId, kCasualty, "Emergency: work started before payment",
                                     saver.id);
    if (in.suggestDiscountPaise > Paise(0)) {
      const auto suggested = in.suggestDiscountPaise.value();
      tx.Exec(ctx, q::consult_suggest_discount, suggested, suggested, saver.id,
              std::string(trimSpace(in.suggestReason)), bill->id);
    }
  });
  // After the commit, so a save that failed announces nothing. The flag is set only right after a
  // bill is made, so there is one to dereference.
  if (raised) billing_->announcePending(ctx, *bill);
  return bill;
}

void Clinical::CallIn(const Ctx& ctx, std::int64_t visitId, const Staff& caller) const {
  const Time now = clock_->now();
  // The update itself decides whether the visit may go in; with no row changed there is nothing to
  // tell the screens.
  if (db_->Exec(ctx, q::consult_call_in, now, now, visitId).rowsAffected == 0) return;
  hub_->Publish(ctx, {.topic = realtime::topic::Tokens,
                      .kind = realtime::kind::CalledIn,
                      .payload = realtime::payload::CalledIn{.visitId = visitId, .doctor = caller.name}});
}

void Clinical::CloseVisit(const Ctx& ctx, std::int64_t visitId, const Staff&) const {
  // Read first so that an unknown, a closed and a cancelled visit each get their own answer, which
  // a count of changed rows could not give.
  const auto status = db_->Maybe<std::string>(ctx, q::consult_visit_status, visitId);
  if (!status) throw Error(ErrNotFound);
  if (*status == "closed") return;
  if (*status == "cancelled") throw refuse(ErrVisitCancelled, 400);
  const Time now = clock_->now();
  // The visit may have changed since its status was read; no row changed then means no event.
  if (db_->Exec(ctx, q::consult_close_visit, now, now, visitId).rowsAffected == 0) return;
  hub_->Publish(ctx, {.topic = realtime::topic::Tokens,
                      .kind = realtime::kind::VisitClosed,
                      .payload = realtime::payload::Visit{.visitId = visitId}});
}

}  // namespace sv::service
