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
#include "modules/pharmacy/queries.hpp"
#include "modules/pharmacy/rows.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// Moves medicines between pharmacy stock and the bill of a ward stay, in both directions. Issuing,
// listing and returning first check through openStay that the stay is still open. An issue commits
// line by line: billing makes the charge first, then a transaction moves the stock and writes the
// dispense row, and a failed move has its charge taken off again. A return is one transaction for
// all its lines, so it happens whole or not at all. Both end with an event on the stay's log and
// then a publish to the pharmacy and ward screens.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

// Gives the head of a stay that exists and is open, and throws otherwise. Callers use it as a
// guard before reading or writing, and take the patient, visit and stay number from what it
// returns.
StayHead Dispensary::openStay(const Ctx& ctx, std::int64_t stayId) const {
  auto head = stays_->stay(ctx, *db_, stayId);
  if (!head) throw Error(ErrNotFound, fmt::format("{}: stay {}", ErrNotFound.text, stayId));
  if (!head->open) throw refuse(ErrStayEnded, 400);
  return *head;
}

// Issue and return share this, so a return is published under the same two kinds as an issue. The
// stay id goes out as admissionId on the pharmacy topic and as id on the ward topic. It is called
// after the log's transaction has ended, so a screen that reloads on the message finds the
// committed rows.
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
    // The quantity is negated when the stock moves, so -2 would put 2 units on the shelf instead
    // of taking them off.
    if (l.qty < 1) throw refuse(ErrIssueQty, 400);
    // One entry per line in the same order, because the second pass finds a line's batch by its
    // index. Picking reserves nothing, so the move can still fail when another sale or an earlier
    // line here has emptied the batch.
    picked.push_back(medicines_->pickBatch(ctx, *db_, l.medicineId, l.batchId, l.qty));
    // The dispense names the prescription line: it must be one of this patient's.
    if (l.prescriptionId > 0) prescribed(ctx, l.prescriptionId, stay.patientId);
  }
  std::vector<std::string> issued;
  std::int64_t lastBill = 0;
  // Every charge made reaches the stay's log and the screens, also when a later line fails.
  auto record = [&] {
    // A failure on the very first line leaves nothing to report, so no event is written and no
    // screen is told.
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
    // Stays 0 until billing has made the charge. The catch block reads it to tell a refused charge
    // from a charge whose goods did not move.
    std::int64_t lineId = 0;
    try {
      lineId = billing_->StayLine(ctx, stay.patientId, stay.visitId, member.id,
                                  LineRequest{.medicineId = l.medicineId, .qty = l.qty});
      db_->InTx(ctx, [&](store::Tx& tx) {
        store::On on(*db_, tx);
        // The bill is looked up from the new line, since StayLine gives back only the line's id.
        // The ledger row needs it as its reference.
        const auto bill = on.Value<std::int64_t>(ctx, q::ward_issue_line_bill, lineId);
        medicines_->moveStock(ctx, on,
                              StockMove{.medicineId = l.medicineId,
                                        .batchId = p.batchId,
                                        .delta = -l.qty,
                                        .reason = "dispense",
                                        .note = "Issued to " + stay.number,
                                        .refType = "invoice",
                                        .refId = bill,
                                        .staffId = member.id});
        // A ward issue names no outside prescription.
        on.Exec(ctx, q::dispense_insert, lineId, positiveOrNone(l.prescriptionId), l.medicineId, p.batchId, l.qty,
                l.substituted, member.id, clock_->now(), "");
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
  // Reached only when every line went through, and the list is not empty, so lastBill holds the
  // bill of the last line.
  return billing_->Get(ctx, lastBill);
}

std::vector<IssuedLine> Dispensary::StayIssued(const Ctx& ctx, std::int64_t stayId) const {
  // Called only for its refusals; the head it returns is not needed here.
  openStay(ctx, stayId);
  auto out = db_->All(ctx, q::ward_issue_stay_lines, stayId);
  for (auto& l : out) l.issuedAt = localStamp(l.issuedAt);
  return out;
}

void Dispensary::ReturnFromWard(const Ctx& ctx, std::int64_t stayId, const std::vector<ReturnLine>& lines,
                                const Staff& member) const {
  const auto stay = openStay(ctx, stayId);
  if (lines.empty()) throw refuse(ErrReturnChoice, 400);
  // The checks, stock moves, bill changes and log event share this transaction. A refusal at a
  // later line undoes the lines before it.
  db_->InTx(ctx, [&](store::Tx& tx) {
    store::On on(*db_, tx);
    std::vector<std::string> back;
    for (const auto& want : lines) {
      const auto line = on.Maybe(ctx, q::ward_issue_line_to_return, want.itemId, stayId);
      if (!line || want.qty < 1 || want.qty > line->qty) throw refuse(ErrReturnChoice, 400);
      // Units come off a bill only while it is unpaid, as pending payment or due. Any other status
      // is refused.
      if (line->status != InvoiceStatus::PendingPayment && line->status != InvoiceStatus::Due)
        throw refuse(ErrReturnSettled, 400);
      const Time issuedAt = ParseSQLTime(line->createdAt).value_or(clock_->now());
      // Inserted before the stock moves because each ledger row carries this id as its reference.
      // The amount is unit price times units returned: 4 units at 250 paise give 1000.
      const auto returnId = on.InsertID(ctx, q::ward_issue_insert_return, stayId, line->invoiceId, want.itemId,
                                        line->medicineId, line->description, want.qty, line->unitPricePaise.value(),
                                        (line->unitPricePaise * want.qty).value(), issuedAt, member.id, clock_->now());
      // The units go back into the batches they left, the latest hand-out first.
      std::int64_t left = want.qty;
      // One bill line may have been served from several dispenses. Returning 5 against dispenses
      // of 3 and then 4 takes all 3 from the first, which is deleted, and 2 from the second, which
      // keeps 2.
      for (const auto& d : on.All(ctx, q::ward_issue_dispenses_of_line, want.itemId)) {
        if (left == 0) break;
        const auto n = std::min(left, d.qty);
        medicines_->moveStock(ctx, on,
                              StockMove{.medicineId = line->medicineId,
                                        .batchId = d.batchId,
                                        .delta = n,
                                        .reason = "return",
                                        .note = "Back from the ward · " + stay.number,
                                        .refType = "ward_return",
                                        .refId = returnId,
                                        .staffId = member.id});
        if (n == d.qty)
          on.Exec(ctx, q::ward_issue_delete_dispense, d.id);
        else
          on.Exec(ctx, q::ward_issue_reduce_dispense, n, d.id);
        left -= n;
      }
      // The dispenses held fewer units than the bill line claims. Throwing here undoes the partial
      // moves, so the bill is never reduced by more than went back to stock.
      if (left > 0) throw refuse(ErrReturnChoice, 400);
      // Takes the open transaction, so the bill shrinks together with the stock going back.
      billing_->reduceLine(ctx, tx, want.itemId, want.qty);
      back.push_back(fmt::format("{} × {}", line->description, want.qty));
    }
    stays_->stayEvent(ctx, on, stayId, member.id, "returned", "Back to the pharmacy, unused · " + joined(back));
  });
  moved(ctx, stayId);
}

}  // namespace sv::service
