#include "modules/outpatient/clinical.hpp"

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/desk/appointments.hpp"
#include "core/wrapped.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {


// A prescription line as it is stored: the drug trimmed, days only when given.
struct StoredLine {
  std::string drug, dose, frequency, instructions;
  std::optional<std::int64_t> days;
  std::int64_t sortOrder = 0;
  bool operator==(const StoredLine&) const = default;
};

StoredLine stored(const PrescriptionLine& l, std::int64_t position) {
  return {.drug = std::string(trimSpace(l.drug)),
          .dose = l.dose,
          .frequency = l.frequency,
          .instructions = l.instructions,
          .days = l.days > 0 ? std::optional<std::int64_t>(l.days) : std::nullopt,
          .sortOrder = position};
}

// The visit's prescription lines the pharmacy has handed out against, or holds goods against on
// a bill that is not cancelled.
std::set<std::int64_t> handedOrHeld(const Ctx& ctx, store::On on, std::int64_t visitId) {
  std::set<std::int64_t> out;
  auto rows = on.Query(ctx,
                       "SELECT p.id FROM prescriptions p WHERE p.visit_id = ? AND (EXISTS (SELECT 1 FROM dispenses d "
                       "WHERE d.prescription_id = p.id) OR EXISTS (SELECT 1 FROM pharmacy_holds h JOIN invoices i "
                       "ON i.id = h.invoice_id WHERE h.prescription_id = p.id AND h.handed_at IS NULL "
                       "AND i.status <> 'cancelled'))",
                       visitId);
  while (rows.next()) out.insert(rows.get<std::int64_t>(0));
  return out;
}

}  // namespace


std::string_view workPermission(std::string_view kind) {
  if (kind == "procedure") return "care.procedures";
  if (kind == "pharmacy") return "pharmacy.dispense";
  return "lab.queue";
}

Clinical::Clinical(store::DB& db, realtime::Hub& hub, Billing& billing) : Clinical(db, hub, billing, systemClock) {}
Clinical::Clinical(store::DB& db, realtime::Hub& hub, Billing& billing, const Clock& clock)
    : db_(&db), hub_(&hub), billing_(&billing), clock_(&clock) {}

void Clinical::savePrescription(const Ctx& ctx, store::On on, std::int64_t visitId, std::int64_t saverId,
                                const std::vector<PrescriptionLine>& lines) const {
  // Lines the pharmacy has handed out against stay as they are: the save may repeat them
  // unchanged, never alter or drop them.
  const auto kept = handedOrHeld(ctx, on, visitId);
  std::set<std::int64_t> matched;  // request positions that are kept lines
  for (auto id : kept) {
    StoredLine s;
    on.QueryRow(ctx,
                "SELECT drug, dose, frequency, instructions, days, sort_order FROM prescriptions WHERE id = ?", id)
        .scan(s.drug, s.dose, s.frequency, s.instructions, s.days, s.sortOrder);
    const auto at = static_cast<std::size_t>(s.sortOrder);
    if (s.sortOrder < 0 || at >= lines.size() || stored(lines[at], s.sortOrder) != s)
      throw refuse(ErrPrescriptionDispensed, 409);
    matched.insert(s.sortOrder);
  }
  wrapped("clearing the prescription", [&] {
    std::string others;
    for (auto id : kept) others += " AND id <> " + std::to_string(id);
    // A hold of a cancelled bill keeps no line: it lets go of the line before the line goes.
    on.Exec(ctx,
            "UPDATE pharmacy_holds SET prescription_id = NULL WHERE prescription_id IN (SELECT id FROM prescriptions "
            "WHERE visit_id = ?" + others + ")",
            visitId);
    on.Exec(ctx, "DELETE FROM prescriptions WHERE visit_id = ?" + others, visitId);
  });
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = stored(lines[i], static_cast<std::int64_t>(i));
    if (line.drug.empty() || matched.contains(line.sortOrder)) continue;
    wrapped(fmt::format("saving prescription line {}", quote(lines[i].drug)), [&] {
      on.Exec(ctx,
              "INSERT INTO prescriptions (visit_id, drug, dose, frequency, days, instructions, prescribed_by, "
              "sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              visitId, line.drug, line.dose, line.frequency, line.days, line.instructions, saverId, line.sortOrder);
    });
  }
}

std::optional<Invoice> Clinical::SaveConsultation(const Ctx& ctx, std::int64_t visitId, const Staff& saver,
                                                  const SaveConsultationRequest& in) const {
  std::int64_t patientId = 0;
  std::string kind, day;
  if (!db_->QueryRow(ctx, "SELECT patient_id, kind, token_date FROM visits WHERE id = ?", visitId)
           .found(patientId, kind, day))
    throw Error(ErrNotFound);

  const std::string review(trimSpace(in.reviewOn));
  if (!review.empty() && (!startOfDay(review) || review <= day)) throw refuse(ErrReviewDay, 400);

  std::optional<std::int64_t> referTo;
  if (in.referTo > 0 && in.referTo != saver.id) {
    std::int64_t n = 0;
    db_->QueryRow(ctx, "SELECT COUNT(*) FROM staff WHERE id = ? AND active = 1 AND (role = 'doctor' OR practises = 1)",
                  in.referTo)
        .scan(n);
    if (n == 0) throw refuse(ErrNotADoctor, 400);
    referTo = in.referTo;
  }

  const Time now = clock_->now();
  db_->InTx(ctx, [&](store::Tx& tx) {
    store::On on(*db_, tx);
    // The visit is held for the save, so that two first saves at once make one record.
    std::optional<std::int64_t> consultation;
    wrapped("reading the consultation", [&] {
      std::int64_t id = 0;
      tx.QueryRow(ctx, "SELECT id FROM visits WHERE id = ? FOR UPDATE", visitId).scan(id);
      if (tx.QueryRow(ctx, "SELECT id FROM consultations WHERE visit_id = ? ORDER BY id LIMIT 1", visitId).found(id))
        consultation = id;
    });
    if (!consultation) {
      wrapped("saving the consultation", [&] {
        tx.Exec(ctx,
                "INSERT INTO consultations (visit_id, doctor_id, complaint, examination, diagnosis, icd_code, advice, "
                "review_on, refer_to, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                visitId, saver.id, in.complaint, in.examination, in.diagnosis, in.icdCode, in.advice, review, referTo,
                now, now);
      });
    } else {
      wrapped("updating the consultation", [&] {
        tx.Exec(ctx,
                "UPDATE consultations SET complaint = ?, examination = ?, diagnosis = ?, icd_code = ?, advice = ?, "
                "review_on = ?, refer_to = ?, updated_at = ? WHERE id = ?",
                in.complaint, in.examination, in.diagnosis, in.icdCode, in.advice, review, referTo, now,
                *consultation);
      });
    }
    savePrescription(ctx, on, visitId, saver.id, in.prescription);

    wrapped("clearing outside advice", [&] { tx.Exec(ctx, "DELETE FROM advised_outside WHERE visit_id = ?", visitId); });
    for (const auto& a : in.advised) {
      std::string text(trimSpace(a.text));
      if (a.rateItemId > 0 && text.empty()) {
        wrapped("reading the advised item", [&] {
          if (!tx.QueryRow(ctx, "SELECT name FROM rate_items WHERE id = ?", a.rateItemId).found(text))
            throw Error(ErrNotFound);
        });
      }
      if (text.empty()) continue;
      wrapped(fmt::format("saving outside advice {}", quote(text)), [&] {
        tx.Exec(ctx, "INSERT INTO advised_outside (visit_id, rate_item_id, text, advised_by) VALUES (?, ?, ?, ?)",
                visitId, a.rateItemId > 0 ? std::optional<std::int64_t>(a.rateItemId) : std::nullopt, text,
                saver.id);
      });
    }
    wrapped("updating the visit", [&] {
      tx.Exec(ctx, "UPDATE visits SET status = 'in_service', updated_at = ? WHERE id = ?", now, visitId);
    });
  });

  if (in.orders.empty()) return std::nullopt;
  if (kind == VisitKind::IP) return billStay(ctx, patientId, visitId, saver, in.orders);

  auto bill = billing_->CreateInvoice(ctx, patientId, visitId, Till::Reception, saver.id, in.orders);
  if (kind == VisitKind::Casualty)
    billing_->releaseBeforePayment(ctx, bill.id, visitId, kCasualty, "Emergency: work started before payment",
                                   saver.id);
  if (in.suggestDiscountPaise > Paise(0)) {
    const auto suggested = in.suggestDiscountPaise.value();
    db_->Exec(ctx,
              "UPDATE invoices SET suggested_discount_paise = CASE WHEN ? < subtotal_paise THEN ? ELSE subtotal_paise "
              "END, suggested_by = ?, suggested_reason = ? WHERE id = ?",
              suggested, suggested, saver.id, std::string(trimSpace(in.suggestReason)), bill.id);
  }
  return bill;
}

Invoice Clinical::billStay(const Ctx& ctx, std::int64_t patientId, std::int64_t visitId, const Staff& saver,
                           const std::vector<LineRequest>& orders) const {
  std::int64_t open = 0;
  if (db_->QueryRow(ctx,
                    "SELECT id FROM invoices WHERE visit_id = ? AND status IN ('pending_payment', 'due') "
                    "ORDER BY id LIMIT 1",
                    visitId)
          .found(open))
    return billing_->AddLines(ctx, open, orders, saver.id);
  return billing_->CreateInvoice(ctx, patientId, visitId, Till::Reception, saver.id, orders);
}

void Clinical::CallIn(const Ctx& ctx, std::int64_t visitId, const Staff& caller) const {
  store::ExecResult r;
  wrapped("calling the patient in", [&] {
    const Time now = clock_->now();
    r = db_->Exec(ctx,
                  "UPDATE visits SET status = 'with_doctor', called_at = ?, updated_at = ? WHERE id = ? "
                  "AND status IN ('registered', 'waiting')",
                  now, now, visitId);
  });
  if (r.rowsAffected == 0) return;
  hub_->Publish(ctx, {.topic = realtime::topic::Tokens,
                      .kind = realtime::kind::CalledIn,
                      .payload = realtime::payload::CalledIn{.visitId = visitId, .doctor = caller.name}});
}

void Clinical::CloseVisit(const Ctx& ctx, std::int64_t visitId, const Staff&) const {
  std::string status;
  if (!db_->QueryRow(ctx, "SELECT status FROM visits WHERE id = ?", visitId).found(status)) throw Error(ErrNotFound);
  if (status == "closed") return;
  if (status == "cancelled") throw refuse(ErrVisitCancelled, 400);
  store::ExecResult r;
  wrapped("closing the visit", [&] {
    const Time now = clock_->now();
    // Only a visit still open is closed: a cancel or close in between is left as it is.
    r = db_->Exec(ctx,
                  "UPDATE visits SET status = 'closed', closed_at = ?, updated_at = ? WHERE id = ? "
                  "AND status NOT IN ('closed', 'cancelled')",
                  now, now, visitId);
  });
  if (r.rowsAffected == 0) return;
  hub_->Publish(ctx, {.topic = realtime::topic::Tokens,
                      .kind = realtime::kind::VisitClosed,
                      .payload = realtime::payload::Visit{.visitId = visitId}});
}

}  // namespace sv::service
