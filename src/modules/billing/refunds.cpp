// Refunds: the plan of a paid bill, giving money back as a credit note, and the approvers.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "domain/documents.hpp"
#include "permission/catalogue.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/billing/billing.hpp"
#include "modules/billing/queries.hpp"
#include "modules/billing/rows.hpp"
#include "modules/documents/numbers.hpp"
#include "domain/tables.hpp"
#include "core/wrapped.hpp"
#include "store/db.hpp"

namespace sv::service {

// The plan with what the checks need beside it, per line in plan order.
struct Billing::Plan {
  service::RefundPlan plan;
  // Runs parallel to plan.lines: readPlan pushes to both in one loop and Refund indexes both with
  // the same number, so neither may be sorted or filtered alone.
  std::vector<Paise> lineGST;
  // Empty for a bill without a visit; Refund tests it before cancelling one.
  std::optional<std::int64_t> visitId;
  std::string visitStatus;
};

namespace {

// Text that does not parse gives an empty string rather than an error, so one odd stored time does
// not stop a plan or credit note from being read.
std::string localTimeText(std::string_view stored, bool withYear) {
  auto t = ParseSQLTime(stored);
  if (!t) return "";
  std::string day = dayMonth(*t);
  if (withYear) day += fmt::format(" {}", localParts(*t).year);
  return day + ", " + clock12(*t);
}

// Zero-padded year and month, such as "2026-03", so that comparing two of them as text also puts
// them in date order. The month is the local one.
std::string thisMonth(Time now) {
  const auto p = localParts(now);
  return fmt::format("{:04}-{:02}", p.year, p.month);
}

// Both texts empty means there is nothing to say about the line's work.
struct WorkWords {
  std::string work, effect;
};

// What happens to a line's work when it is given back, by the first rule that applies.
WorkWords workOf(const RefundableLine& l, const std::optional<std::string>& study, const std::string& orderKind,
                 const std::string& orderStatus, bool hasVisit, const std::string& visitStatus,
                 const std::string& token) {
  // A study outranks the order and the category: once the line has one, its status alone chooses
  // the words.
  if (study) {
    if (*study == "in_room") return {"In the room", "Already started — it stays"};
    if (*study == "waiting" || *study == "pending_payment")
      return {"Not taken yet · in radiology", "Leaves radiology's worklist"};
    if (*study == "cancelled") return {"Cancelled", ""};
    // Any status not named above counts as taken.
    return {"Taken", "Stays done; its images and report are kept"};
  }
  // Tested before the order, so a medicine line reads as sold whatever its order's status is.
  if (l.medicine)
    return {fmt::format("Sold {}", l.qty),
            "An unopened strip in date goes back on the shelf; anything else is written off"};
  if (!orderKind.empty()) {
    // Kinds other than pharmacy and procedure are worded as lab work.
    const std::string queue = orderKind == "pharmacy" ? "pharmacy" : orderKind == "procedure" ? "nurse" : "lab";
    if (orderStatus == "in_queue" || orderStatus == "pending_payment")
      return {"Not done yet · in the " + queue + " queue", "Leaves the " + queue + " queue"};
    if (orderStatus == "cancelled") return {"Cancelled", ""};
    if (orderStatus == "completed") return {"Done", "Stays done; its result is kept"};
    if (orderStatus == "in_progress") return {"Started", "Already started — it stays"};
    // An order in some other status stays blank here and does not fall through to the consultation
    // rule.
    return {};
  }
  if (l.category == Category::Consultation && hasVisit) {
    if (visitStatus == "registered" || visitStatus == "waiting")
      return {token.empty() ? "Not seen" : "Not seen · token " + token,
              "The visit is cancelled and leaves the doctor's queue"};
    if (visitStatus == "cancelled") return {"Visit cancelled", ""};
    // Any other visit status, even an empty one, reads as seen.
    return {"Seen", "Already seen — the visit stays in the record"};
  }
  return {};
}

bool refundMode(std::string_view mode) { return mode == "cash" || mode == "upi" || mode == "card"; }

}  // namespace

// Reads through the handle it is given, so the same code serves a lone lookup and readPlan's
// transaction. An unknown id throws ErrNotFound.
service::Refund Billing::readRefund(const Ctx& ctx, store::On on, std::int64_t id) const {
  auto h = on.Maybe(ctx, q::refund_head, id);
  if (!h) throw Error(ErrNotFound);
  service::Refund r{.id = h->id,
                    .number = std::move(h->number),
                    .invoiceId = h->invoiceId,
                    .till = std::move(h->till),
                    .mode = std::move(h->mode),
                    .reference = std::move(h->reference),
                    .amountPaise = h->amountPaise,
                    .gstPaise = h->gstPaise,
                    .reason = std::move(h->reason),
                    .note = std::move(h->note),
                    .givenBy = std::move(h->givenBy),
                    .approvedBy = std::move(h->approvedBy),
                    .at = localTimeText(h->createdAt, true),
                    .lines = on.All(ctx, q::refund_lines, id)};
  const auto& reasons = tables().refundReasons;
  // A reason code absent from the table leaves reasonText empty; the code itself is still in
  // reason.
  if (auto it = reasons.find(r.reason); it != reasons.end()) r.reasonText = it->second;
  return r;
}

std::string paidModes(const std::vector<PaidPart>& parts) {
  // The views point into the caller's parts, which outlive this call. Payments of cash, upi, cash
  // give "cash + upi".
  std::vector<std::string_view> modes;
  for (const auto& part : parts)
    if (std::ranges::find(modes, part.mode) == modes.end()) modes.push_back(part.mode);
  return fmt::format("{}", fmt::join(modes, " + "));
}

service::Refund Billing::RefundByID(const Ctx& ctx, std::int64_t id) const { return readRefund(ctx, *db_, id); }

// Builds the plan in two passes: the first copies the bill's lines, the second works out what is
// left on each and what happens to its work. An unpaid bill is still planned; Refund is what turns
// it down.
Billing::Plan Billing::readPlan(const Ctx& ctx, store::On on, std::int64_t invoiceId) const {
  Plan out;
  auto& p = out.plan;
  auto head = on.Maybe(ctx, q::refund_plan_bill, invoiceId);
  if (!head) throw Error(ErrNotFound);
  p.invoiceId = head->invoiceId;
  p.patientId = head->patientId;
  p.number = std::move(head->number);
  p.patientName = std::move(head->patientName);
  p.till = std::move(head->till);
  p.status = std::move(head->status);
  p.totalPaise = head->totalPaise;
  if (head->paidAt) p.paidAt = localTimeText(*head->paidAt, false);
  const auto& visit = head->visitId;
  const auto& token = head->token;
  out.visitId = visit;
  out.visitStatus = head->visitStatus.value_or("");

  p.paidParts = on.All(ctx, q::bill_payment_parts, invoiceId);
  p.paidMode = paidModes(p.paidParts);
  // The first payment decides. Since the throw is here, such a bill can be neither planned nor
  // refunded.
  if (!p.paidParts.empty() && p.paidParts.front().mode == "account") throw refuse(ErrRefundOnAccount, 400);

  // Kept for the second pass, which needs each row's order kind and status; rows[i] and p.lines[i]
  // are the same line.
  const auto rows = on.All(ctx, q::refund_plan_lines, invoiceId);
  for (const auto& r : rows) {
    p.lines.push_back({.itemId = r.itemId,
                       .description = r.description,
                       .category = r.category,
                       .qty = r.qty,
                       .paidPaise = r.paidPaise,
                       .refundedPaise = r.refundedPaise,
                       .medicine = r.medicine,
                       .returned = r.returned});
    out.lineGST.push_back(r.gstPaise);
  }
  const std::string month = thisMonth(clock_->now());
  for (std::size_t i = 0; i < p.lines.size(); ++i) {
    auto& l = p.lines[i];
    // Held at zero, should more have been given back than the line paid.
    l.refundablePaise = std::max(l.paidPaise - l.refundedPaise, Paise(0));
    // Adds up to the bill's whole refunded amount, which Refund counts against the approver's cap.
    p.refundedPaise += l.refundedPaise;
    std::optional<std::string> study;
    wrapped("reading the bill's lines", [&] { study = n_.studies->lineStatus(ctx, on, l.itemId); });
    auto words = workOf(l, study, rows[i].orderKind, rows[i].orderStatus, visit.has_value(), out.visitStatus,
                        token.value_or(""));
    l.work = std::move(words.work);
    l.effect = std::move(words.effect);
    // Other lines keep zero returnable units and no unit price; they are refunded by amount.
    if (!l.medicine) continue;
    l.returnable = std::max<std::int64_t>(l.qty - l.returned, 0);
    // Rounds down: 1000 paise for 3 units is 333 each. Two units give back 666, and the last takes
    // the remaining 334 in Refund. A quantity of zero would otherwise divide by zero.
    l.unitPaise = l.qty > 0 ? Paise(l.paidPaise.value() / l.qty) : Paise(0);
    std::optional<DispensedBatch> batch;
    wrapped("reading the bill's lines", [&] { batch = n_.medicines->latestBatch(ctx, on, l.itemId); });
    // Without a batch inDate stays false, and Refund then refuses to restock the line.
    if (batch) {
      l.batch = batch->batchNo + " · " + batch->expiry;
      // Compared as text and strictly: in "2026-03" an expiry of "2026-04" is in date, while
      // "2026-03" is not.
      l.inDate = batch->expiry > month;
    }
  }

  const auto notes = on.All<std::int64_t>(ctx, q::refund_ids_of_bill, invoiceId);
  wrapped("reading credit notes", [&] {
    for (auto id : notes) p.refunds.push_back(readRefund(ctx, on, id));
  });
  for (const auto& [code, text] : tables().refundReasons) p.reasons.emplace(code, text);
  return out;
}

service::RefundPlan Billing::RefundPlan(const Ctx& ctx, std::int64_t invoiceId) const {
  Plan out;
  // The plan takes several statements, so they run in one transaction although nothing is written.
  db_->InTx(ctx, [&](store::Tx& tx) { out = readPlan(ctx, store::On(*db_, tx), invoiceId); });
  return std::move(out.plan);
}

// Takes the transaction itself, so the check for a taken number runs where Refund then inserts the
// note.
std::string Billing::nextCreditNoteNumber(const Ctx& ctx, store::Tx& tx) const {
  // Credit notes of different bills given at once must see each other's numbers.
  std::optional<std::string> number;
  wrapped("checking the credit note number", [&] {
    number = freeDocumentNumber(ctx, tx, "credit_note_number", CreditNotePrefix, *clock_, [&](const std::string& n) {
      return tx.Value<std::int64_t>(ctx, q::refund_number_taken, n) > 0;
    });
  });
  if (!number) throw errorf("could not allocate a credit note number");
  return std::move(*number);
}

// Spreads the units over the batches the line was sold from, each up to its room. Returning 5
// units to sources with room for 3 and 4 moves 3, then 2.
void Billing::restock(const Ctx& ctx, store::On on, std::int64_t lineId, std::int64_t invoiceId, std::int64_t units,
                      std::int64_t refundId, std::string_view number, std::int64_t staffId) const {
  std::vector<ReturnSource> sources;
  wrapped("finding where the medicine came from",
          [&] { sources = n_.medicines->returnSources(ctx, on, lineId, invoiceId); });
  // The batch handed out last is the one most likely still on the shelf.
  std::stable_sort(sources.begin(), sources.end(),
                   [](const ReturnSource& a, const ReturnSource& b) { return a.lastDispenseId > b.lastDispenseId; });
  for (const auto& s : sources) {
    if (units == 0) break;
    const auto n = std::min(units, s.room);
    if (n <= 0) continue;
    n_.medicines->moveStock(ctx, on,
                            StockMove{.medicineId = s.medicineId,
                                      .batchId = s.batchId,
                                      .delta = n,
                                      .reason = "return",
                                      .note = fmt::format("Returned by the patient · {}", number),
                                      .refType = "credit_note",
                                      .refId = refundId,
                                      .staffId = staffId});
    units -= n;
  }
  // Units that no source has room for refuse the refund; the throw leaves Refund's transaction
  // body before it finishes.
  if (units > 0) throw refuse(ErrRestockOutOfDate, 400);
}

// Settles who approves and checks the request's form first, then does the money, stock and
// cancellations in one transaction, and tells the other desks last.
service::Refund Billing::Refund(const Ctx& ctx, std::int64_t invoiceId, const Staff& giver,
                                const RefundApproval& approval, const RefundRequest& request) const {
  // An approver id of zero, or the giver's own, means the giver approves and no PIN is verified.
  const bool other = approval.approverId != 0 && approval.approverId != giver.id;
  if (!other && !holds(giver, "money.refund"))
    throw refuse("Your roles do not give refunds. Someone who can approves it here, with their own PIN.", 403);
  if (other) {
    // Checked before verify(), so a PIN is verified just for someone whose roles approve refunds.
    const auto approvers = Approvers(ctx);
    if (std::none_of(approvers.begin(), approvers.end(),
                     [&](const Approver& a) { return a.id == approval.approverId && a.refunds; }))
      throw refuse("That person's roles do not approve refunds.", 403);
  }
  const Staff approver = other ? approval.verify() : giver;
  RefundRequest in = request;
  // Trimmed before the reason check, so a note of blanks does not satisfy "other".
  in.note = trimSpace(in.note);
  in.reference = trimSpace(in.reference);
  if (!tables().refundReasons.contains(in.reason) || (in.reason == "other" && in.note.empty()))
    throw refuse(ErrRefundReason, 400);
  if (!refundMode(in.mode)) throw refuse(ErrRefundMode, 400);
  if (in.lines.empty()) throw refuse(ErrRefundNoLines, 400);

  struct Taking {
    std::size_t line = 0;  // in the plan
    Paise amount, gst;
    std::int64_t qty = 0;
    bool restock = false;
  };
  std::int64_t refundId = 0;
  // Set inside the transaction and read after it, to choose which topics hear of the refund.
  bool restocked = false, ordersCancelled = false, studiesCancelled = false, visitCancelled = false;
  db_->InTx(ctx, [&](store::Tx& tx) {
    store::On on(*db_, tx);
    // Refunds of one bill at once queue here, so that each sees what the other gave back.
    tx.Maybe<std::int64_t>(ctx, q::refund_lock_bill, invoiceId);
    // Read afresh under the lock; the plan shown at the desk may be out of date by now.
    Plan plan = readPlan(ctx, on, invoiceId);
    const auto& p = plan.plan;
    if (p.status != InvoiceStatus::Paid) throw refuse(domain::ErrRefundUnpaid, 409);

    // One request may name a line twice, say some units for the shelf and some not. The second
    // entry is measured against what the first left.
    std::map<std::int64_t, std::pair<Paise, std::int64_t>> taken;  // line id: amount and units so far
    std::vector<Taking> takings;
    Paise sum, gstSum;
    for (const auto& want : in.lines) {
      auto at = std::find_if(p.lines.begin(), p.lines.end(),
                             [&](const RefundableLine& l) { return l.itemId == want.itemId; });
      if (at == p.lines.end()) throw refuse(ErrRefundLineNotOnBill, 400);
      const auto& line = *at;
      auto& [takenAmount, takenUnits] = taken[line.itemId];
      const Paise left = line.refundablePaise - takenAmount;
      Taking t{.line = static_cast<std::size_t>(at - p.lines.begin())};
      if (line.medicine) {
        if (want.qty < 1) throw refuse(ErrRefundUnits, 400);
        const auto unitsLeft = line.returnable - takenUnits;
        if (want.qty > unitsLeft) throw refuse(ErrRefundTooMuch, 400);
        // The last units take what is left, so the line gives back exactly what it paid.
        t.amount = want.qty == unitsLeft ? left : line.unitPaise * want.qty;
        // A line's inDate speaks for its latest batch.
        if (want.restock && !line.inDate) throw refuse(ErrRestockOutOfDate, 400);
        t.qty = want.qty;
        t.restock = want.restock;
      } else {
        // Quantity and restock stay unset here, whatever the request says for a line that is not
        // medicine.
        t.amount = want.amountPaise;
      }
      // The floor of one paisa turns down zero and negative amounts.
      if (t.amount < Paise(1) || t.amount > left) throw refuse(ErrRefundTooMuch, 400);
      const Paise gst = plan.lineGST[t.line];
      // The line's GST in proportion to the money, rounded down: 100 paise back from a line that
      // paid 1050 with 50 GST carries 100 * 50 / 1050 = 4.
      t.gst = line.paidPaise > Paise(0) ? Paise(t.amount.value() * gst.value() / line.paidPaise.value()) : Paise(0);
      takenAmount += t.amount;
      takenUnits += t.qty;
      sum += t.amount;
      gstSum += t.gst;
      takings.push_back(t);
    }

    if (!holds(approver, "money.refund"))
      throw Error(ErrOverCap, fmt::format("{}: {} may not give money back", ErrOverCap.text, approver.name))
          .asRefusal(403);
    // The percentage of the bill's total, rounded half up: 10% of 12345 paise is 1234.5, so 1235.
    // Without a percentage the cap is zero and any refund exceeds it.
    const Paise cap = approver.discountCapPercent > 0
                          ? Paise((approver.discountCapPercent * p.totalPaise.value() * 100 + 5000) / 10000)
                          : Paise(0);
    // Earlier refunds count too, so splitting does not stretch the cap: with a cap of 1000 and 700
    // already back, another 400 makes 1100 and is refused. Reaching the cap exactly is allowed.
    const Paise after = p.refundedPaise + sum;
    if (cap < after)
      throw Error(ErrOverCap, fmt::format("{}: {} can approve up to {} back on this bill, and this would make it {}",
                                          ErrOverCap.text, approver.name, cap.Display(), after.Display()))
          .asRefusal(403);

    // Asked for after the checks on amounts and cap, so a refund refused by them takes no number.
    const auto number = nextCreditNoteNumber(ctx, tx);
    const Time now = clock_->now();
    refundId = tx.InsertID(ctx, q::refund_insert, number, invoiceId, std::string_view(p.till), in.mode, in.reference,
                           sum.value(), gstSum.value(), in.reason, in.note, giver.id, approver.id, now);
    for (const auto& t : takings) {
      const auto& line = p.lines[t.line];
      tx.Exec(ctx, q::refund_insert_line, refundId, line.itemId, t.amount.value(), t.gst.value(), t.qty, t.restock);
      if (t.restock) {
        restock(ctx, on, line.itemId, invoiceId, t.qty, refundId, number, giver.id);
        restocked = true;
      }
    }
    // Work not yet done goes with the money only when the line is given back in full.
    std::set<std::int64_t> done;
    for (const auto& t : takings) {
      const auto& line = p.lines[t.line];
      // Handles each bill line once, however often it was requested. Full means nothing is left: a
      // line that paid 500 with 200 back earlier qualifies when this refund gives 300.
      if (!done.insert(line.itemId).second || taken[line.itemId].first != line.refundablePaise) continue;
      ordersCancelled |= tx.Exec(ctx, q::refund_cancel_orders, now, line.itemId).rowsAffected > 0;
      wrapped("taking the study off the worklist",
              [&] { studiesCancelled |= n_.studies->cancelWaiting(ctx, on, line.itemId) > 0; });
      if (line.category == Category::Consultation && plan.visitId)
        visitCancelled |= tx.Exec(ctx, q::refund_cancel_visit, now, *plan.visitId).rowsAffected > 0;
    }
  });

  // Built after the transaction, so a refund that threw announces nothing. The payload holds just
  // the two ids.
  const realtime::payload::Refund given{.invoiceId = invoiceId, .refundId = refundId};
  auto tell = [&](const char* topic) {
    hub_->Publish(ctx, {.topic = topic, .kind = realtime::kind::RefundGiven, .payload = given});
  };
  tell(realtime::topic::Billing);
  if (restocked) tell(realtime::topic::Pharmacy);
  // Cancelled orders are not told apart by kind here, so the lab and the nurse both hear of them;
  // a cancelled study goes to the lab topic alone.
  if (ordersCancelled || studiesCancelled) tell(realtime::topic::Lab);
  if (ordersCancelled) tell(realtime::topic::Nurse);
  if (visitCancelled) tell(realtime::topic::Tokens);
  return RefundByID(ctx, refundId);
}

// Joins everyone's roles to the staff rows and keeps those with at least one of the three rights.
// Refund relies on this list to accept another person's approval.
std::vector<Approver> Billing::Approvers(const Ctx& ctx) const {
  std::vector<Approver> out;
  wrapped("reading the approvers", [&] {
    auto roles = permission::RolesOfEveryone(ctx, *db_, *clock_);
    for (auto& a : db_->All(ctx, q::refund_approver_staff)) {
      auto it = roles.find(a.id);
      if (it == roles.end()) continue;
      const auto grants = permission::Effective(it->second);
      auto has = [&](std::string_view key) { return grants.map().contains(key); };
      // Approving a refund for someone else takes both keys, whereas a giver approving their own
      // needs just money.refund.
      a.refunds = has("money.refund") && has("money.approve");
      a.discounts = has("money.discount") && has("money.approve");
      a.accounts = has("money.account");
      if (a.refunds || a.discounts || a.accounts) out.push_back(std::move(a));
    }
  });
  return out;
}

}  // namespace sv::service
