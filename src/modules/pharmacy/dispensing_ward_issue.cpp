// Medicines for patients in ward beds: issued line by line onto the stay's running bill with the
// stock moved, listed while the bill is open, and taken back into the batches they came from.
#include <algorithm>
#include <cstdint>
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
#include "store/db.hpp"

namespace sv::service {

namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

StayHead Dispensary::openStay(const Ctx& ctx, std::int64_t stayId) const {
  auto head = stays_->stay(ctx, *db_, stayId);
  if (!head) throw Error(ErrNotFound, fmt::format("{}: stay {}", ErrNotFound.text, stayId));
  if (!head->open) throw refuse(ErrStayEnded, 400);
  return *head;
}

void Dispensary::moved(const Ctx& ctx, std::int64_t stayId) const {
  hub_->Publish(ctx, {.topic = realtime::topic::Pharmacy,
                      .kind = realtime::kind::Issued,
                      .payload = realtime::payload::Admission{.admissionId = stayId}});
  hub_->Publish(ctx, {.topic = realtime::topic::Ward,
                      .kind = realtime::kind::Charged,
                      .payload = realtime::payload::Id{.id = stayId}});
}

std::vector<OpenStay> Dispensary::OpenStays(const Ctx& ctx) const { return stays_->openStays(ctx, *db_); }

Invoice Dispensary::IssueToStay(const Ctx& ctx, std::int64_t stayId, const std::vector<DispenseLine>& lines,
                                const Staff& member) const {
  if (lines.empty()) throw refuse(domain::ErrNothingToPay, 400);
  const auto stay = openStay(ctx, stayId);
  std::vector<PickedBatch> picked;
  for (const auto& l : lines) {
    if (l.qty < 1) throw refuse(ErrIssueQty, 400);
    picked.push_back(medicines_->pickBatch(ctx, *db_, l.medicineId, l.batchId, l.qty));
    // The dispense names the prescription line: it must be one of this patient's.
    if (l.prescriptionId > 0) prescribed(ctx, l.prescriptionId, stay.patientId);
  }
  std::vector<std::string> issued;
  std::int64_t lastBill = 0;
  // Every charge made reaches the stay's log and the screens, also when a later line fails.
  auto record = [&] {
    if (issued.empty()) return;
    db_->InTx(ctx, [&](store::Tx& tx) {
      stays_->stayEvent(ctx, store::On(*db_, tx), stayId, member.id, "issued",
                        "From the pharmacy · " + joined(issued));
    });
    moved(ctx, stayId);
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    const auto& p = picked[i];
    std::int64_t lineId = 0;
    try {
      lineId = billing_->StayLine(ctx, stay.patientId, stay.visitId, member.id,
                                  LineRequest{.medicineId = l.medicineId, .qty = l.qty});
      db_->InTx(ctx, [&](store::Tx& tx) {
        store::On on(*db_, tx);
        std::int64_t bill = 0;
        wrapped("reading the line's bill", [&] {
          on.QueryRow(ctx, "SELECT invoice_id FROM invoice_items WHERE id = ?", lineId).scan(bill);
        });
        medicines_->moveStock(ctx, on,
                              StockMove{.medicineId = l.medicineId,
                                        .batchId = p.batchId,
                                        .delta = -l.qty,
                                        .reason = "dispense",
                                        .note = "Issued to " + stay.number,
                                        .refType = "invoice",
                                        .refId = bill,
                                        .staffId = member.id});
        wrapped("recording the issue", [&] {
          on.Exec(ctx,
                  "INSERT INTO dispenses (invoice_item_id, prescription_id, medicine_id, batch_id, qty, substituted, "
                  "dispensed_by, dispensed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  lineId, positiveOrNone(l.prescriptionId), l.medicineId, p.batchId, l.qty, l.substituted ? 1 : 0,
                  member.id, clock_->now());
        });
        lastBill = bill;
      });
    } catch (const Error& e) {
      if (lineId > 0) {
        // The charge goes with the goods that did not leave; a failure here leaves the line for
        // the desk to take off, and the answer still names the first fault.
        alsoTry(log_, "taking a line of goods that did not leave off the stay's bill",
                [&] { billing_->RemoveLine(ctx, billing_->lineInvoice(ctx, lineId), lineId); });
      }
      record();
      if (lineId == 0) throw;  // billing's own refusal, as it gave it
      throw wrapf(e, "issuing {}", p.medicineName);
    }
    issued.push_back(fmt::format("{} × {}", p.medicineName, l.qty));
  }
  record();
  return billing_->Get(ctx, lastBill);
}

std::vector<IssuedLine> Dispensary::StayIssued(const Ctx& ctx, std::int64_t stayId) const {
  openStay(ctx, stayId);
  std::vector<IssuedLine> out;
  wrapped("reading what was issued to the stay", [&] {
    auto rows = db_->Query(ctx,
                           "SELECT l.id, l.medicine_id, l.description, l.qty, l.unit_price_paise, l.created_at "
                           "FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id "
                           "WHERE i.admission_id = ? AND i.status IN ('pending_payment', 'due') "
                           "AND l.medicine_id IS NOT NULL "
                           "AND EXISTS (SELECT 1 FROM dispenses d WHERE d.invoice_item_id = l.id) ORDER BY l.id",
                           stayId);
    while (rows.next()) {
      IssuedLine l;
      std::int64_t price = 0;
      std::string created;
      rows.scan(l.itemId, l.medicineId, l.description, l.qty, price, created);
      l.unitPricePaise = Paise(price);
      const auto t = ParseSQLTime(created);
      l.issuedAt = t ? RFC3339(*t) : created;
      out.push_back(std::move(l));
    }
  });
  return out;
}

void Dispensary::ReturnFromWard(const Ctx& ctx, std::int64_t stayId, const std::vector<ReturnLine>& lines,
                                const Staff& member) const {
  const auto stay = openStay(ctx, stayId);
  if (lines.empty()) throw refuse(ErrReturnChoice, 400);
  db_->InTx(ctx, [&](store::Tx& tx) {
    store::On on(*db_, tx);
    std::vector<std::string> back;
    for (const auto& want : lines) {
      std::int64_t bill = 0, medicine = 0, qty = 0, price = 0;
      std::string description, created, status;
      bool found = false;
      wrapped("reading the issued line", [&] {
        found = on.QueryRow(ctx,
                            "SELECT l.invoice_id, l.medicine_id, l.description, l.qty, l.unit_price_paise, "
                            "l.created_at, i.status FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id "
                            "WHERE l.id = ? AND i.admission_id = ? AND l.medicine_id IS NOT NULL FOR UPDATE",
                            want.itemId, stayId)
                    .found(bill, medicine, description, qty, price, created, status);
      });
      if (!found || want.qty < 1 || want.qty > qty) throw refuse(ErrReturnChoice, 400);
      if (status != InvoiceStatus::PendingPayment && status != InvoiceStatus::Due)
        throw refuse(ErrReturnSettled, 400);
      const Time issuedAt = ParseSQLTime(created).value_or(clock_->now());
      std::int64_t returnId = 0;
      wrapped("recording the return", [&] {
        returnId = on.InsertID(ctx,
                               "INSERT INTO ward_returns (admission_id, invoice_id, invoice_item_id, medicine_id, "
                               "description, qty, unit_price_paise, amount_paise, issued_at, returned_by, created_at) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                               stayId, bill, want.itemId, medicine, description, want.qty, price, want.qty * price,
                               issuedAt, member.id, clock_->now());
      });
      // The units go back into the batches they left, the latest hand-out first.
      struct Taken {
        std::int64_t id, batchId, qty;
      };
      std::vector<Taken> dispenses;
      wrapped("reading the issue's batches", [&] {
        auto rows = on.Query(ctx, "SELECT id, batch_id, qty FROM dispenses WHERE invoice_item_id = ? ORDER BY id DESC",
                             want.itemId);
        while (rows.next()) {
          Taken t{};
          rows.scan(t.id, t.batchId, t.qty);
          dispenses.push_back(t);
        }
      });
      std::int64_t left = want.qty;
      for (const auto& d : dispenses) {
        if (left == 0) break;
        const auto n = std::min(left, d.qty);
        medicines_->moveStock(ctx, on,
                              StockMove{.medicineId = medicine,
                                        .batchId = d.batchId,
                                        .delta = n,
                                        .reason = "return",
                                        .note = "Back from the ward · " + stay.number,
                                        .refType = "ward_return",
                                        .refId = returnId,
                                        .staffId = member.id});
        wrapped("recording the return", [&] {
          if (n == d.qty)
            on.Exec(ctx, "DELETE FROM dispenses WHERE id = ?", d.id);
          else
            on.Exec(ctx, "UPDATE dispenses SET qty = qty - ? WHERE id = ?", n, d.id);
        });
        left -= n;
      }
      if (left > 0) throw refuse(ErrReturnChoice, 400);
      billing_->reduceLine(ctx, tx, want.itemId, want.qty);
      back.push_back(fmt::format("{} × {}", description, want.qty));
    }
    stays_->stayEvent(ctx, on, stayId, member.id, "returned", "Back to the pharmacy, unused · " + joined(back));
  });
  moved(ctx, stayId);
}

}  // namespace sv::service
