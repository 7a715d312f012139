/*
 * Lets billing, printing and the wards use stay billing through interfaces of their own, with
 * little logic here. Calls go on to the deposits, the accounts or the database, and the caller's
 * `On` is handed through where there is one, so the work uses the handle the caller chose.
 */
#include "modules/staybilling/neighbours.hpp"

#include "modules/staybilling/accounts.hpp"
#include "modules/staybilling/deposits.hpp"
#include "modules/staybilling/final_bill.hpp"
#include "modules/staybilling/queries.hpp"
#include "store/db.hpp"

namespace sv::service {

void StaySettlement::checkCashCeiling(const Ctx& ctx, store::On on, std::int64_t invoiceId, Paise amount) const {
  deposits_->checkCashCeiling(ctx, on, invoiceId, amount);
}

void StaySettlement::settleOnAccount(const Ctx& ctx, store::On on, std::int64_t invoiceId, Paise due,
                                     const PaymentRequest& in) const {
  // The clock is added here, as the interface passes none.
  service::settleOnAccount(ctx, on, *clock_, invoiceId, due, in);
}

DepositSums StaySettlement::deposits(const Ctx& ctx, store::On on, std::string_view kind, Time from, Time to) const {
  return deposits_->sums(ctx, on, kind, from, to);
}

std::optional<DepositRow> DepositPrints::deposit(const Ctx& ctx, std::int64_t id) const {
  return db_->Maybe(ctx, q::deposit_prints.with(q::deposit_prints_when::id), id);
}

std::vector<DepositRow> DepositPrints::periodDeposits(const Ctx& ctx, const Period& period) const {
  return db_->All(ctx, q::deposit_prints.with(q::deposit_prints_when::period), period.from, period.to);
}

Paise StayBillingMoney::held(const Ctx& ctx, store::On on, std::int64_t stayId, std::int64_t requestId) const {
  return deposits_->held(ctx, on, stayId, requestId);
}

void StayBillingMoney::moveDeposits(const Ctx& ctx, store::On tx, std::int64_t requestId, std::int64_t stayId) const {
  deposits_->moveDeposits(ctx, tx, requestId, stayId);
}

std::int64_t StayBillingMoney::depositsNumbered(const Ctx& ctx, std::string_view prefix) const {
  // With no `On` from the caller, this reads through the database handle itself.
  return deposits_->highest(ctx, *db_, prefix);
}

Paise StayBillingMoney::stayOwed(const Ctx& ctx, store::On on, std::int64_t stayId) const {
  // The `service::` prefix is essential: without it the name would find this method, which would
  // call itself without end.
  return service::stayOwed(ctx, on, stayId);
}

std::vector<StayPayer> StayBillingMoney::payers(const Ctx& ctx, bool activeOnly) const {
  std::vector<StayPayer> out;
  // Only the id and name go across to the wards; the rest of the account row stays behind.
  for (auto& p : accounts_->Payers(ctx, activeOnly)) out.push_back(StayPayer{p.id, std::move(p.name)});
  return out;
}

}  // namespace sv::service
