/*
 * Closes a stay's money in one transaction: discount, company share, deposits, payment, dues,
 * refunds, then the final state of the bills and the stay. The steps share a `Run`, which carries
 * the request, the locked stay, one timestamp, the vouchers and the notes for the stay's event.
 * The allocation helpers reduce the amounts in the vectors they are given, and later steps read
 * what is left there, so their order matters. The hub is told and the final account read only
 * after the transaction has returned.
 */
#include "modules/staybilling/settle.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/wrapped.hpp"
#include "domain/errors.hpp"
#include "domain/records.hpp"
#include "modules/staybilling/accounts.hpp"
#include "modules/staybilling/deposits.hpp"
#include "modules/staybilling/queries.hpp"
#include "modules/staybilling/stay_account.hpp"
#include "modules/wards/admissions.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

std::string_view balanceModeWord(std::string_view mode) {
  if (mode == "upi") return "UPI";
  return mode;
}

}  // namespace

// Fills the bills in order from the deposits in order, lowering both sides as it goes. Bills of
// 5,000 and 3,000 with deposits of 6,000 and 4,000 give shares of 5,000, 1,000 and 2,000, leaving
// 2,000 in the second deposit.
std::vector<DepositShare> depositShares(std::vector<SettleBill>& bills, std::vector<SettleDeposit>& deposits) {
  std::vector<DepositShare> out;
  for (std::size_t b = 0; b < bills.size(); ++b) {
    for (std::size_t d = 0; d < deposits.size() && bills[b].owedPaise > Paise(); ++d) {
      const Paise take = std::min(deposits[d].leftPaise, bills[b].owedPaise);
      // Each bill starts again at the first deposit, so those already used up are passed over
      // here.
      if (take <= Paise()) continue;
      out.push_back({b, d, take});
      bills[b].owedPaise -= take;
      deposits[d].leftPaise -= take;
    }
  }
  return out;
}

// An overpaid bill counts as zero, so 3,000 owed on one bill and 500 over on another still makes
// 3,000.
Paise balanceOf(const std::vector<SettleBill>& bills) {
  Paise sum;
  for (const auto& b : bills) sum += std::max(b.owedPaise, Paise());
  return sum;
}

// Returns one share per bill, at the same index, zero where the money ran out. Paying 4,000
// against 3,000 and 2,500 gives 3,000 and 1,000, with 1,500 still owed on the second.
std::vector<Paise> payingShares(std::vector<SettleBill>& bills, Paise paying) {
  std::vector<Paise> out(bills.size());
  for (std::size_t b = 0; b < bills.size() && paying > Paise(); ++b) {
    const Paise take = std::min(paying, std::max(bills[b].owedPaise, Paise()));
    out[b] = take;
    bills[b].owedPaise -= take;
    paying -= take;
  }
  return out;
}

Settlements::Settlements(store::DB& db, realtime::Hub& hub, const Billing& billing, const Deposits& deposits,
                         const StayAccounts& accounts, const Clock& clock)
    : db_(&db), hub_(&hub), billing_(&billing), deposits_(&deposits), accounts_(&accounts), clock_(&clock) {}

Settled Settlements::Settle(const Ctx& ctx, std::int64_t stayId, SettleRequest in, const Staff& by) const {
  // Trimmed first, so a reason of nothing but spaces counts as missing when dues are left.
  in.duesReason = std::string(trimSpace(in.duesReason));
  in.duesBy = std::string(trimSpace(in.duesBy));
  Run run{.stayId = stayId, .in = in, .by = by};
  db_->InTx(ctx, [&](store::Tx& tx) { settleIn(ctx, tx, run); });
  hub_->Publish(ctx, {.topic = realtime::topic::Billing,
                      .kind = realtime::kind::Settled,
                      .payload = realtime::payload::Admission{stayId}});
  hub_->Publish(ctx,
                {.topic = realtime::topic::Ward, .kind = realtime::kind::Settled, .payload = realtime::payload::Id{stayId}});
  return {accounts_->Final(ctx, stayId), std::move(run.vouchers)};
}

void Settlements::settleIn(const Ctx& ctx, store::Tx& tx, Run& run) const {
  store::On on(*db_, tx);
  const auto stay = tx.Maybe(ctx, q::settle_lock_stay, run.stayId);
  if (!stay) throw Error(ErrNotFound);
  if (stay->cancelled) throw refuse(ErrStayEnded, 400);
  run.stay = *stay;
  // This one time stamps the payments, the bills and the stay alike.
  run.now = clock_->now();
  // A payment at the desk meanwhile waits for the settlement, then finds its bill settled.
  tx.All<std::int64_t>(ctx, q::settle_lock_bills, run.stayId);

  const auto& in = run.in;
  if (in.invoiceDiscountPaise > Paise() || in.discountPercent > 0)
    if (const Paise given = discount(ctx, tx, run); given > Paise()) run.notes.push_back("discount " + given.Display());
  if (run.stay.payerId != 0 && in.onAccount)
    if (const Paise put = splitForCompany(ctx, tx, run); put > Paise()) run.notes.push_back(put.Display() + " on account");

  // Read only now, because the discount and the company split above can change what the bills owe.
  auto bills = tx.All(ctx, q::settle_bills, run.stayId);
  auto deposits = tx.All(ctx, q::settle_deposits, run.stayId);
  // Dropped before the shares are made, since a share refers to its deposit by index.
  std::erase_if(deposits, [](const SettleDeposit& d) { return d.leftPaise < Paise(1); });
  if (bills.empty() && deposits.empty()) throw refuse(ErrNothingToSettle, 400);

  Paise fromDeposits;
  for (const auto& s : depositShares(bills, deposits)) {
    const auto& d = deposits[s.deposit];
    wrapped("setting the deposit against the bill", [&] {
      tx.Exec(ctx, q::settle_payment_insert, bills[s.bill].id, "deposit", s.amount.value(), std::int64_t{0},
              std::int64_t{0}, run.by.id, run.now, d.number, d.id);
    });
    fromDeposits += s.amount;
  }
  if (fromDeposits > Paise()) run.notes.push_back(fromDeposits.Display() + " from deposits");

  // Paying beyond the balance is refused even when nothing is owed: money taken against nothing
  // would be recorded nowhere.
  const Paise balance = balanceOf(bills);
  if (in.payingPaise > balance) throw refuse(ErrPayingOverBalance, 400);
  Paise dues;
  if (balance > Paise()) {
    // A negative amount passes the check above and is treated as paying nothing.
    const Paise paying = std::max(in.payingPaise, Paise());
    if (paying > Paise()) {
      if (in.mode != "cash" && in.mode != "upi" && in.mode != "card") throw refuse(ErrBalanceMode, 400);
      if (in.mode == "cash") deposits_->checkStayCash(ctx, on, run.stayId, 0, paying);
      const std::string reference(trimSpace(in.reference));
      const auto shares = payingShares(bills, paying);
      for (std::size_t b = 0; b < bills.size(); ++b) {
        if (shares[b] <= Paise()) continue;
        wrapped("recording the payment", [&] {
          tx.Exec(ctx, q::settle_payment_insert, bills[b].id, in.mode, shares[b].value(), shares[b].value(),
                  std::int64_t{0}, run.by.id, run.now, reference, std::optional<std::int64_t>());
        });
      }
      run.notes.push_back(fmt::format("{} {}", paying.Display(), balanceModeWord(in.mode)));
    }
    dues = balance - paying;
    if (dues > Paise()) {
      if (in.duesReason.empty()) throw refuse(ErrDuesReason, 400);
      run.notes.push_back(fmt::format("{} left due · {}", dues.Display(), in.duesReason));
    }
  }

  // Money left here means no bill is still owing, because `depositShares` empties the deposits
  // before it leaves a bill short; dues and refunds therefore never meet in one settlement.
  for (const auto& d : deposits) {
    if (d.leftPaise < Paise(1)) continue;
    std::string number;
    wrapped("giving the deposit back", [&] {
      number = deposits_->nextNumber(ctx, tx, "DV");
      run.vouchers.push_back(on.InsertID(ctx, q::deposit_insert, number, "refund", run.stay.patientId, run.stayId,
                                         std::optional<std::int64_t>(), d.leftPaise.value(), d.mode, "",
                                         d.receivedFrom, std::int64_t{0}, std::int64_t{0}, run.by.id, d.id));
    });
    run.notes.push_back(fmt::format("{} of {} given back as {}", d.leftPaise.Display(), d.number, number));
  }

  // `owedPaise` now has the deposits and the payment taken off. A bill with 1,500 left becomes
  // due, with no paid time.
  for (const auto& b : bills) {
    const bool paid = b.owedPaise < Paise(1);
    tx.Exec(ctx, q::settle_bill_status, paid ? "paid" : "due", paid ? std::optional(run.now) : std::nullopt, run.now,
            b.id);
  }
  const bool owing = dues > Paise();
  // A reason or name sent along when nothing is left owing is not stored.
  tx.Exec(ctx, q::settle_stay, run.now, dues.value(), owing ? in.duesReason : std::string(),
          owing ? in.duesBy : std::string(), run.stayId);
  std::string text = "Final bill settled";
  if (!run.notes.empty()) text += " · " + joined(run.notes, " · ");
  stayEvent(ctx, on, run.stayId, run.by.id, "settled", text);
}

// Discounts the stay's own bill before this settlement sets deposits or payments against it, and
// returns the amount given for the note.
Paise Settlements::discount(const Ctx& ctx, store::Tx& tx, Run& run) const {
  const auto& in = run.in;
  const auto own = tx.Maybe(ctx, q::settle_own_bill, run.stayId);
  if (!own)
    throw Error(domain::ErrDiscountOverLimit,
                fmt::format("{}: the stay's bill is already part paid", domain::ErrDiscountOverLimit.text))
        .asRefusal(400);
  const Paise total = own->owedPaise;
  // Told apart before the approver's cap, which would otherwise answer first with a sentence
  // about the approver: a percentage wins over a flat amount, as Billing works it out.
  const bool overBill = in.discountPercent > 0 ? in.discountPercent > 100 : in.invoiceDiscountPaise > total;
  // A discount equal to the whole bill passes. With a percentage present, the flat amount is not
  // looked at here.
  if (overBill)
    throw Error(domain::ErrDiscountOverLimit,
                fmt::format("{}: more than the bill", domain::ErrDiscountOverLimit.text))
        .asRefusal(400);
  // The amount is decided first, then spread over the bill, and the bill is totalled again last,
  // so that `settleIn` reads the reduced bill.
  const Paise given = billing_->resolveInvoiceDiscount(ctx, tx, own->id, total, run.by, in);
  billing_->spreadDiscount(ctx, tx, own->id, given);
  billing_->retotal(ctx, tx, own->id);
  return given;
}

}  // namespace sv::service
