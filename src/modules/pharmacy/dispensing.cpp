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
#include "modules/pharmacy/queries.hpp"
#include "modules/pharmacy/rows.hpp"
#include "core/wrapped.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

constexpr std::string_view kCounterCode = "P-COUNTER";

Error notYours(std::string_view what) {
  return Error(ErrNotFound, fmt::format("{}: {}", ErrNotFound.text, what));
}

// Runs a payment that goes with its goods. Another counter that took the last units after this
// sale checked the shelf won the race: the sale is a conflict, and its transaction takes no money.
template <typename F>
void withTheGoods(F&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    if (!isRefusal(e) || !is(e, ErrNotEnoughStock)) throw;
    throw Error(ErrNotEnoughStock, e.what()).asRefusal(409);
  }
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
  auto out = db_->All(ctx, q::dispense_prescription_queue, localDay(clock_->now()));
  std::map<std::int64_t, std::string> beds;  // by visit
  for (auto& r : out) {
    auto [at, fresh] = beds.try_emplace(r.visitId);
    if (fresh) at->second = stays_->bedOf(ctx, *db_, r.visitId);
    r.stay = at->second;
  }
  return out;
}

std::int64_t Dispensary::counterPatient(const Ctx& ctx) const {
  if (const auto made = db_->Maybe<std::int64_t>(ctx, q::sale_counter_patient, kCounterCode)) return *made;
  std::int64_t id = 0;
  // Two first sales at once queue on the counter, so the second reads the row the first made.
  db_->InTx(ctx, [&](store::Tx& tx) {
    wrapped("creating the counter sale record", [&] {
      store::LockCounter(ctx, tx, "counter_patient");
      const auto made = tx.Maybe<std::int64_t>(ctx, q::sale_counter_patient, kCounterCode);
      id = made ? *made : tx.InsertID(ctx, q::sale_insert_counter_patient, kCounterCode);
    });
  });
  return id;
}

PrescribedDrug Dispensary::prescribed(const Ctx& ctx, std::int64_t prescriptionId, std::int64_t patientId) const {
  auto out = db_->Maybe(ctx, q::dispense_prescribed_drug, prescriptionId, patientId);
  if (!out) throw notYours("that prescription is not this patient's");
  return std::move(*out);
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
      matched = db_->Value<std::int64_t>(ctx, q::dispense_prescription_matches, linked.value_or(0), drug, l.medicineId,
                                         l.medicineId) > 0;
    }
    if (!matched && r.line.rxReference.empty() && db_->Value<bool>(ctx, q::medicine_schedule_h, l.medicineId))
      throw Error(ErrScheduleH, fmt::format("{} {}", r.name, ErrScheduleH.text)).asRefusal(400);
    out.push_back(std::move(r));
  }
  return out;
}

void Dispensary::hold(const Ctx& ctx, store::Tx& tx, const Invoice& bill, const std::vector<Resolved>& lines,
                      const Staff& member) const {
  for (std::size_t i = 0; i < lines.size() && i < bill.items.size(); ++i) {
    const auto& r = lines[i];
    tx.Exec(ctx, q::dispense_insert_hold, bill.id, bill.items[i].id, r.line.medicineId, positiveOrNone(r.batchId),
            positiveOrNone(r.line.prescriptionId), r.line.qty, r.line.substituted, r.line.rxReference, member.id,
            clock_->now());
  }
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
  const bool found = visitId ? db_->Maybe<std::int64_t>(ctx, q::sale_visit_of_patient, *visitId, patientId).has_value()
                              : db_->Maybe<std::int64_t>(ctx, q::sale_patient_exists, patientId).has_value();
  if (!found) throw notYours(visitId ? "that visit is not this patient's" : "no such patient");
  const auto lines = checkSale(ctx, patientId, in.lines);

  std::vector<LineRequest> asked;
  for (const auto& r : lines) asked.push_back(LineRequest{.medicineId = r.line.medicineId, .qty = r.line.qty});
  // The bill, its holds and, for a settled sale, the payment with the goods' hand-over are one
  // transaction: a sale that fails anywhere leaves no bill, takes no money and moves no stock.
  Invoice bill;
  std::optional<Billing::Paid> paid;
  withTheGoods([&] {
    db_->InTx(ctx, [&](store::Tx& tx) {
      bill = billing_->createInvoiceTx(ctx, tx, patientId, visitId, Till::Pharmacy, member.id, asked);
      hold(ctx, tx, bill, lines, member);
      if (!in.settle) return;
      paid = billing_->markPaidTx(ctx, tx, bill.id, member, in.payment);
      handOver(ctx, tx, bill.id, member);
    });
  });
  billing_->announcePending(ctx, bill);
  if (!paid) {
    billing_->startIfInBed(ctx, *db_, bill, member.id);
    hub_->Publish(ctx, {.topic = realtime::topic::Pharmacy,
                        .kind = realtime::kind::BillPending,
                        .payload = realtime::payload::Invoice{.invoiceId = bill.id}});
    return bill;
  }
  billing_->announcePaid(ctx, *paid);
  dispensed(ctx, bill.id);
  return std::move(paid->invoice);
}

void Dispensary::dispensed(const Ctx& ctx, std::int64_t invoiceId) const {
  hub_->Publish(ctx, {.topic = realtime::topic::Pharmacy,
                      .kind = realtime::kind::Dispensed,
                      .payload = realtime::payload::Invoice{.invoiceId = invoiceId}});
}

void Dispensary::handOver(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId, const Staff& member) const {
  store::On on(*db_, tx);
  // Two hand-overs of one bill queue on its row; the second finds nothing left to mark.
  const auto status = on.Maybe<std::string>(ctx, q::dispense_bill_status.with(q::dispense_bill_status_when::locked),
                                            invoiceId);
  if (!status) throw Error(ErrNotFound);
  if (*status != InvoiceStatus::Paid && *status != InvoiceStatus::Due) throw refuse(ErrNotPaidYet, 409);
  const auto holds = on.All(ctx, q::dispense_waiting_holds, invoiceId);
  if (holds.empty()) throw refuse(ErrNothingWaiting, 409);
  const Time now = clock_->now();
  for (const auto& h : holds) {
    // The batch chosen at the sale may have expired or run short since: then the first-expiring
    // batch that holds the quantity.
    std::int64_t batch = 0;
    try {
      batch = medicines_->pickBatch(ctx, on, h.medicineId, h.batchId, h.qty).batchId;
    } catch (const Error& e) {
      if (!isRefusal(e) && !is(e, ErrNotFound)) throw;
      batch = medicines_->pickBatch(ctx, on, h.medicineId, 0, h.qty).batchId;
    }
    if (on.Exec(ctx, q::dispense_mark_handed, now, member.id, h.id).rowsAffected == 0)
      throw refuse(ErrNothingWaiting, 409);
    medicines_->moveStock(ctx, on,
                          StockMove{.medicineId = h.medicineId,
                                    .batchId = batch,
                                    .delta = -h.qty,
                                    .reason = "dispense",
                                    .refType = "invoice",
                                    .refId = invoiceId,
                                    .staffId = member.id});
    on.Exec(ctx, q::dispense_insert, h.lineId, positiveOrNone(h.prescriptionId), h.medicineId, batch, h.qty,
            h.substituted, member.id, now, h.reference);
  }
}

void Dispensary::HandOver(const Ctx& ctx, std::int64_t invoiceId, const Staff& member) const {
  db_->InTx(ctx, [&](store::Tx& tx) { handOver(ctx, tx, invoiceId, member); });
  dispensed(ctx, invoiceId);
}

void Dispensary::CollectAndHandOver(const Ctx& ctx, std::int64_t invoiceId, const Staff& member,
                                    const PaymentRequest& payment) const {
  checkAccount(member, payment);
  const auto status = db_->Maybe<std::string>(ctx, q::dispense_bill_status, invoiceId);
  if (!status) throw Error(ErrNotFound);
  // Nothing is charged for goods that cannot be seen waiting.
  const auto waiting = orNone(ctx, log_, "counting the goods waiting on a bill", {AnyFault}, [&] {
    return db_->Value<std::int64_t>(ctx, q::dispense_waiting_count, invoiceId);
  });
  if (waiting.value_or(0) == 0) throw refuse(ErrNothingWaiting, 409);
  if (*status != InvoiceStatus::PendingPayment) return HandOver(ctx, invoiceId, member);
  // The payment is taken with the goods, so a shelf emptied since the bill was raised costs nothing.
  std::optional<Billing::Paid> paid;
  withTheGoods([&] {
    db_->InTx(ctx, [&](store::Tx& tx) {
      paid = billing_->markPaidTx(ctx, tx, invoiceId, member, payment);
      handOver(ctx, tx, invoiceId, member);
    });
  });
  billing_->announcePaid(ctx, *paid);
  dispensed(ctx, invoiceId);
}

}  // namespace sv::service
