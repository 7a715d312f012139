// The pharmacy counter: the queue of prescription lines, the sale with its checks, the hold of an
// unpaid bill's goods and their hand-over.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "domain/errors.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/pharmacy/dispensing.hpp"
#include "modules/pharmacy/pharmacy.hpp"
#include "core/wrapped.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

constexpr std::string_view kCounterCode = "P-COUNTER";

Error notYours(std::string_view what) {
  return Error(ErrNotFound, fmt::format("{}: {}", ErrNotFound.text, what));
}

}  // namespace

// A sale line checked and given its batch; lives only inside one call.
struct Dispensary::Resolved {
  DispenseLine line;
  std::int64_t batchId = 0;
  std::string name;
};

Dispensary::Dispensary(store::DB& db, realtime::Hub& hub, const Billing& billing, const Clock& clock)
    : db_(&db),
      hub_(&hub),
      billing_(&billing),
      medicines_(billing.neighbours().medicines),
      stays_(billing.neighbours().stays),
      clock_(&clock) {}

std::vector<PrescriptionRow> Dispensary::PrescriptionQueue(const Ctx& ctx) const {
  std::vector<PrescriptionRow> out;
  std::map<std::int64_t, std::string> beds;  // by visit
  wrapped("reading the prescription queue", [&] {
    auto rows = db_->Query(
        ctx,
        "SELECT p.id, p.visit_id, v.patient_id, v.token, pa.name, st.name, p.drug, p.dose, p.frequency, p.days, "
        "m.id, COALESCE(m.mrp_paise, 0), "
        "CASE WHEN EXISTS (SELECT 1 FROM dispenses d WHERE d.prescription_id = p.id) THEN 1 ELSE 0 END, "
        "hi.id, hi.number, hi.status "
        "FROM prescriptions p JOIN visits v ON v.id = p.visit_id JOIN patients pa ON pa.id = v.patient_id "
        "LEFT JOIN staff st ON st.id = p.prescribed_by "
        "LEFT JOIN medicines m ON m.id = (SELECT x.id FROM medicines x WHERE x.active = 1 "
        "AND LOWER(x.name) = LOWER(p.drug) ORDER BY x.id LIMIT 1) "
        "LEFT JOIN invoices hi ON hi.id = (SELECT h.invoice_id FROM pharmacy_holds h JOIN invoices i "
        "ON i.id = h.invoice_id WHERE h.prescription_id = p.id AND h.handed_at IS NULL AND i.status <> 'cancelled' "
        "ORDER BY h.id DESC LIMIT 1) "
        "WHERE v.token_date = ? OR (v.kind = 'ip' AND v.status NOT IN ('closed', 'cancelled')) "
        "ORDER BY v.arrived_at, v.id, p.sort_order, p.id",
        localDay(clock_->now()));
    while (rows.next()) {
      PrescriptionRow r;
      std::int64_t mrp = 0;
      std::optional<std::int64_t> heldId;
      std::optional<std::string> heldNumber, heldStatus;
      wrapped("reading a prescription row", [&] {
        rows.scan(r.prescriptionId, r.visitId, r.patientId, r.token, r.patientName, r.doctor, r.drug, r.dose,
                  r.frequency, r.days, r.matchedMedicineId, mrp, r.dispensed, heldId, heldNumber, heldStatus);
      });
      r.mrpPaise = Paise(mrp);
      if (heldId) {
        r.held = (*heldStatus == InvoiceStatus::Paid || *heldStatus == InvoiceStatus::Due) ? "paid" : "unpaid";
        r.heldInvoiceId = *heldId;
        r.heldNumber = *heldNumber;
      }
      out.push_back(std::move(r));
    }
  });
  for (auto& r : out) {
    auto [at, fresh] = beds.try_emplace(r.visitId);
    if (fresh) at->second = stays_->bedOf(ctx, *db_, r.visitId);
    r.stay = at->second;
  }
  return out;
}

std::int64_t Dispensary::counterPatient(const Ctx& ctx) const {
  std::int64_t id = 0;
  bool found = false;
  wrapped("looking for the counter sale record", [&] {
    found = db_->QueryRow(ctx, "SELECT id FROM patients WHERE code = ?", kCounterCode).found(id);
  });
  if (found) return id;
  // Two first sales at once queue on the counter, so the second reads the row the first made.
  db_->InTx(ctx, [&](store::Tx& tx) {
    store::On on(*db_, tx);
    wrapped("creating the counter sale record", [&] {
      store::LockCounter(ctx, tx, "counter_patient");
      if (on.QueryRow(ctx, "SELECT id FROM patients WHERE code = ?", kCounterCode).found(id)) return;
      id = on.InsertID(ctx,
                       "INSERT INTO patients (code, name, phone, address) "
                       "VALUES (?, 'Counter sale', '', 'Over-the-counter pharmacy sales')",
                       kCounterCode);
    });
  });
  return id;
}

Dispensary::Prescribed Dispensary::prescribed(const Ctx& ctx, std::int64_t prescriptionId,
                                              std::int64_t patientId) const {
  Prescribed out;
  bool found = false;
  wrapped("reading the prescription", [&] {
    found = db_->QueryRow(ctx,
                          "SELECT p.drug, p.medicine_id FROM prescriptions p JOIN visits v ON v.id = p.visit_id "
                          "WHERE p.id = ? AND v.patient_id = ?",
                          prescriptionId, patientId)
                .found(out.drug, out.linked);
  });
  if (!found) throw notYours("that prescription is not this patient's");
  return out;
}

std::vector<Dispensary::Resolved> Dispensary::checkSale(const Ctx& ctx, std::int64_t patientId,
                                                        const std::vector<DispenseLine>& lines) const {
  std::vector<Resolved> out;
  for (const auto& l : lines) {
    if (l.qty < 1) throw refuse(ErrDispenseQty, 400);
    const auto picked = medicines_->pickBatch(ctx, *db_, l.medicineId, l.batchId, l.qty);
    Resolved r{.line = l, .batchId = picked.batchId, .name = picked.medicineName};
    r.line.rxReference = std::string(trimSpace(l.rxReference));
    bool matched = false;
    if (l.prescriptionId != 0) {
      const auto [drug, linked] = prescribed(ctx, l.prescriptionId, patientId);
      // The prescribed medicine is the linked one or any of that name, retired ones included; a
      // medicine with the same non-empty generic is the same medicine for the prescription.
      wrapped("matching the prescription", [&] {
        std::int64_t n = 0;
        db_->QueryRow(ctx,
                      "SELECT COUNT(*) FROM medicines m WHERE (m.id = ? OR LOWER(m.name) = LOWER(?)) AND (m.id = ? "
                      "OR (m.generic <> '' AND m.generic = (SELECT g.generic FROM medicines g WHERE g.id = ?)))",
                      linked.value_or(0), drug, l.medicineId, l.medicineId)
            .scan(n);
        matched = n > 0;
      });
    }
    if (!matched && r.line.rxReference.empty()) {
      bool scheduleH = false;
      wrapped("reading the medicine",
              [&] { db_->QueryRow(ctx, "SELECT schedule_h FROM medicines WHERE id = ?", l.medicineId).scan(scheduleH); });
      if (scheduleH) throw Error(ErrScheduleH, fmt::format("{} {}", r.name, ErrScheduleH.text)).asRefusal(400);
    }
    out.push_back(std::move(r));
  }
  return out;
}

void Dispensary::hold(const Ctx& ctx, const Invoice& bill, const std::vector<Resolved>& lines,
                      const Staff& member) const {
  db_->InTx(ctx, [&](store::Tx& tx) {
    store::On on(*db_, tx);
    for (std::size_t i = 0; i < lines.size() && i < bill.items.size(); ++i) {
      const auto& r = lines[i];
      try {
        on.Exec(ctx,
                "INSERT INTO pharmacy_holds (invoice_id, invoice_item_id, medicine_id, batch_id, prescription_id, qty, "
                "substituted, rx_reference, held_by, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                bill.id, bill.items[i].id, r.line.medicineId, positiveOrNone(r.batchId),
                positiveOrNone(r.line.prescriptionId), r.line.qty, r.line.substituted ? 1 : 0, r.line.rxReference,
                member.id, clock_->now());
      } catch (const Error& e) {
        throw wrapf(e, "holding {} for the bill", r.name);
      }
    }
  });
}

Invoice Dispensary::Dispense(const Ctx& ctx, const DispenseRequest& in, const Staff& member) const {
  // A settlement nobody here may make is refused before any bill is raised for it.
  if (in.settle) checkAccount(member, in.payment);
  if (in.lines.empty()) throw refuse(domain::ErrNothingToPay, 400);
  // A lookup that fails fails the sale: a patient who may be in a bed is not sold to at the
  // counter, where the medicines would miss the stay's bill.
  auto stayOf = [&]() -> std::int64_t {
    std::int64_t stay = 0;
    wrapped("looking for the patient's stay", [&] {
      if (in.visitId)
        stay = stays_->openOfVisit(ctx, *db_, *in.visitId).value_or(0);
      else if (auto s = stays_->open(ctx, *db_, in.patientId))
        stay = s->admissionId;
    });
    return stay;
  };
  std::int64_t patientId = in.patientId;
  std::optional<std::int64_t> visitId = in.visitId;
  if (!in.walkIn) {
    if (const auto stay = stayOf(); stay > 0) return IssueToStay(ctx, stay, in.lines, member);
  } else if (patientId == 0) {
    patientId = counterPatient(ctx);
    visitId.reset();
  } else if (!visitId && stayOf() > 0) {
    // Billed without a visit, the lines would land on the stay's running bill, and settling
    // would take the whole stay's bill at the counter.
    throw refuse(ErrWalkInInBed, 400);
  }
  wrapped("reading the patient", [&] {
    std::int64_t one = 0;
    const bool found =
        visitId ? db_->QueryRow(ctx, "SELECT 1 FROM visits WHERE id = ? AND patient_id = ?", *visitId, patientId)
                      .found(one)
                : db_->QueryRow(ctx, "SELECT 1 FROM patients WHERE id = ?", patientId).found(one);
    if (!found) throw notYours(visitId ? "that visit is not this patient's" : "no such patient");
  });
  const auto lines = checkSale(ctx, patientId, in.lines);

  std::vector<LineRequest> asked;
  for (const auto& r : lines) asked.push_back(LineRequest{.medicineId = r.line.medicineId, .qty = r.line.qty});
  const auto bill = billing_->CreateInvoice(ctx, patientId, visitId, Till::Pharmacy, member.id, asked);
  try {
    hold(ctx, bill, lines, member);
  } catch (const Error&) {
    // A pending bill holding nothing would release nothing when paid, and its prescription
    // lines would be billed again.
    billing_->cancelPending(ctx, bill.id);
    throw;
  }
  if (!in.settle) {
    hub_->Publish(ctx, {.topic = realtime::topic::Pharmacy,
                        .kind = realtime::kind::BillPending,
                        .payload = realtime::payload::Invoice{.invoiceId = bill.id}});
    return bill;
  }
  // A refused payment leaves the bill pending with its goods held, as an unsettled sale.
  const auto paid = billing_->MarkPaid(ctx, bill.id, member, in.payment);
  try {
    HandOver(ctx, bill.id, member);
  } catch (const Error& e) {
    if (is(e, ErrNotFound) || !isRefusal(e)) throw;
    throw Error(ErrPaidNotHanded, fmt::format("{}: {}", ErrPaidNotHanded.text, e.what())).asRefusal(409);
  }
  return paid;
}

void Dispensary::HandOver(const Ctx& ctx, std::int64_t invoiceId, const Staff& member) const {
  struct Hold {
    std::int64_t id = 0, lineId = 0, medicineId = 0, batchId = 0, prescriptionId = 0, qty = 0;
    bool substituted = false;
    std::string reference;
  };
  auto paidOrDue = [&](store::On on, bool lock) {
    std::string status;
    bool found = false;
    wrapped("reading the bill", [&] {
      found = on.QueryRow(ctx, lock ? "SELECT status FROM invoices WHERE id = ? FOR UPDATE"
                                    : "SELECT status FROM invoices WHERE id = ?",
                          invoiceId)
                  .found(status);
    });
    if (!found) throw Error(ErrNotFound);
    if (status != InvoiceStatus::Paid && status != InvoiceStatus::Due) throw refuse(ErrNotPaidYet, 409);
  };
  paidOrDue(*db_, false);
  std::vector<Hold> holds;
  wrapped("reading what the bill holds", [&] {
    auto rows = db_->Query(ctx,
                           "SELECT id, invoice_item_id, medicine_id, COALESCE(batch_id, 0), COALESCE(prescription_id, 0), "
                           "qty, substituted, rx_reference FROM pharmacy_holds WHERE invoice_id = ? AND handed_at IS NULL "
                           "ORDER BY id",
                           invoiceId);
    while (rows.next()) {
      Hold h;
      rows.scan(h.id, h.lineId, h.medicineId, h.batchId, h.prescriptionId, h.qty, h.substituted, h.reference);
      holds.push_back(std::move(h));
    }
  });
  if (holds.empty()) throw refuse(ErrNothingWaiting, 409);
  // The batch chosen at the sale may have expired or run short since: then the first-expiring
  // batch that holds the quantity.
  std::vector<std::int64_t> batches;
  for (const auto& h : holds) {
    std::int64_t batch = 0;
    try {
      batch = medicines_->pickBatch(ctx, *db_, h.medicineId, h.batchId, h.qty).batchId;
    } catch (const Error& e) {
      if (!isRefusal(e) && !is(e, ErrNotFound)) throw;
      batch = medicines_->pickBatch(ctx, *db_, h.medicineId, 0, h.qty).batchId;
    }
    batches.push_back(batch);
  }
  const Time now = clock_->now();
  db_->InTx(ctx, [&](store::Tx& tx) {
    store::On on(*db_, tx);
    // Two hand-overs of one bill queue on its row; the second finds nothing left to mark.
    paidOrDue(on, true);
    for (std::size_t i = 0; i < holds.size(); ++i) {
      const auto& h = holds[i];
      store::ExecResult marked;
      wrapped("marking the hand-over", [&] {
        marked = on.Exec(ctx,
                         "UPDATE pharmacy_holds SET handed_at = ?, handed_by = ? WHERE id = ? AND handed_at IS NULL",
                         now, member.id, h.id);
      });
      if (marked.rowsAffected == 0) throw refuse(ErrNothingWaiting, 409);
      medicines_->moveStock(ctx, on,
                            StockMove{.medicineId = h.medicineId,
                                      .batchId = batches[i],
                                      .delta = -h.qty,
                                      .reason = "dispense",
                                      .refType = "invoice",
                                      .refId = invoiceId,
                                      .staffId = member.id});
      wrapped("recording the hand-over", [&] {
        on.Exec(ctx,
                "INSERT INTO dispenses (invoice_item_id, prescription_id, medicine_id, batch_id, qty, substituted, "
                "dispensed_by, dispensed_at, rx_reference) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                h.lineId, positiveOrNone(h.prescriptionId), h.medicineId, batches[i], h.qty, h.substituted ? 1 : 0,
                member.id, now, h.reference);
      });
    }
  });
  hub_->Publish(ctx, {.topic = realtime::topic::Pharmacy,
                      .kind = realtime::kind::Dispensed,
                      .payload = realtime::payload::Invoice{.invoiceId = invoiceId}});
}

void Dispensary::CollectAndHandOver(const Ctx& ctx, std::int64_t invoiceId, const Staff& member,
                                    const PaymentRequest& payment) const {
  checkAccount(member, payment);
  std::string status;
  bool found = false;
  wrapped("reading the bill",
          [&] { found = db_->QueryRow(ctx, "SELECT status FROM invoices WHERE id = ?", invoiceId).found(status); });
  if (!found) throw Error(ErrNotFound);
  // Nothing is charged for goods that cannot be seen waiting.
  std::int64_t waiting = 0;
  orNone(ctx, log_, "counting the goods waiting on a bill", {AnyFault}, [&] {
    db_->QueryRow(ctx, "SELECT COUNT(*) FROM pharmacy_holds WHERE invoice_id = ? AND handed_at IS NULL", invoiceId)
        .scan(waiting);
  });
  if (waiting == 0) throw refuse(ErrNothingWaiting, 409);
  if (status == InvoiceStatus::PendingPayment) billing_->MarkPaid(ctx, invoiceId, member, payment);
  HandOver(ctx, invoiceId, member);
}

}  // namespace sv::service
