// A bill put on a company's account: inside the payment at the desk, and at a stay's settlement,
// which first splits the stay's bills into what the company covers and what the patient pays.
#include <optional>
#include <set>

#include "core/text.hpp"
#include "modules/billing/billing.hpp"
#include "modules/staybilling/accounts.hpp"
#include "modules/staybilling/queries.hpp"
#include "modules/staybilling/rows.hpp"
#include "modules/staybilling/settle.hpp"
#include "store/db.hpp"

namespace sv::service {

void settleOnAccount(const Ctx& ctx, store::On tx, const Clock& clock, std::int64_t invoiceId, Paise due,
                     const PaymentRequest& in) {
  const auto till = tx.Maybe<std::string>(ctx, q::accounts_bill_till, invoiceId);
  if (!till) throw Error(ErrNotFound);
  if (*till != "reception") throw refuse(ErrAccountTill, 400);
  const auto terms = in.payerId > 0 ? tx.Maybe(ctx, q::accounts_lock_payer, in.payerId) : std::nullopt;
  if (!terms || !terms->active) throw refuse(ErrNoAccount, 400);
  const auto covers = splitCovers(terms->covers);
  for (const auto& category : tx.All<std::string>(ctx, q::accounts_bill_categories, invoiceId))
    if (!covered(covers, category)) throw refuse(ErrAccountCover, 400);
  const auto month = thisMonth(clock);
  if (terms->creditLimitPaise > Paise(0)) {
    // The bill being paid is not counted yet: its month is set below.
    const Paise used(tx.Value<std::int64_t>(ctx, q::accounts_month_used, in.payerId, month));
    if (terms->creditLimitPaise < due + used) throw refuse(ErrAccountCredit, 400);
  }
  tx.Exec(ctx, q::accounts_put_on_account, in.payerId, trimSpace(in.payerRef), trimSpace(in.payerSlip), month,
          invoiceId);
}

Paise Settlements::splitForCompany(const Ctx& ctx, store::Tx& tx, const Run& run) const {
  store::On on(*db_, tx);
  const auto terms = tx.Maybe(ctx, q::accounts_lock_payer, run.stay.payerId);
  if (!terms || !terms->active) throw refuse(ErrNoAccount, 400);
  const auto covers = splitCovers(terms->covers);

  // Only bills no payment has touched are split: one part paid is the patient's to finish.
  std::set<std::int64_t> met;
  std::int64_t patientBill = 0;
  for (const auto& l : tx.All(ctx, q::settle_split_lines, run.stayId)) {
    met.insert(l.invoiceId);
    if (covered(covers, l.category)) continue;
    if (patientBill == 0)
      patientBill = tx.InsertID(ctx, q::settle_split_bill, billing_->nextInvoiceNumber(ctx, tx, Till::Reception),
                                run.stay.patientId, run.stay.visitId, run.by.id, run.stayId, run.now, run.now);
    tx.Exec(ctx, q::settle_move_line, patientBill, l.id);
  }
  if (patientBill != 0) billing_->retotal(ctx, tx, patientBill);

  PaymentRequest account;
  account.payerId = run.stay.payerId;
  account.payerRef = trimSpace(run.in.payerRef).empty() ? run.stay.payerRef : run.in.payerRef;
  account.payerSlip = run.in.payerSlip;
  Paise put;
  for (const auto id : met) {
    billing_->retotal(ctx, tx, id);
    const auto bill = tx.One(ctx, q::settle_split_bill_left, id);
    if (bill.lines == 0) {
      tx.Exec(ctx, q::settle_bill_status, "cancelled", std::optional<Time>(), run.now, id);
      continue;
    }
    settleOnAccount(ctx, on, *clock_, id, bill.totalPaise, account);
    tx.Exec(ctx, q::settle_payment_insert, id, "account", bill.totalPaise.value(), std::int64_t{0}, std::int64_t{0},
            run.by.id, run.now, "", std::optional<std::int64_t>());
    tx.Exec(ctx, q::settle_bill_status, "paid", std::optional(run.now), run.now, id);
    put += bill.totalPaise;
  }
  return put;
}

}  // namespace sv::service
