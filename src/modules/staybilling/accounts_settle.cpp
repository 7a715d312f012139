// A bill put on a company's account inside the payment at the desk.
#include <algorithm>

#include "core/text.hpp"
#include "modules/billing/billing.hpp"
#include "modules/staybilling/accounts.hpp"
#include "modules/staybilling/queries.hpp"
#include "modules/staybilling/rows.hpp"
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
  for (const auto& category : tx.All<std::string>(ctx, q::accounts_bill_categories, invoiceId)) {
    const auto cover = coverOf(category);
    if (cover.empty() || std::find(covers.begin(), covers.end(), cover) == covers.end())
      throw refuse(ErrAccountCover, 400);
  }
  const auto month = thisMonth(clock);
  if (terms->creditLimitPaise > Paise(0)) {
    // The bill being paid is not counted yet: its month is set below.
    const Paise used(tx.Value<std::int64_t>(ctx, q::accounts_month_used, in.payerId, month));
    if (terms->creditLimitPaise < due + used) throw refuse(ErrAccountCredit, 400);
  }
  tx.Exec(ctx, q::accounts_put_on_account, in.payerId, trimSpace(in.payerRef), trimSpace(in.payerSlip), month,
          invoiceId);
}

}  // namespace sv::service
