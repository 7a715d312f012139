#include "modules/staybilling/neighbours.hpp"

#include "modules/staybilling/accounts.hpp"

namespace sv::service {

void AccountSettlement::checkCashCeiling(const Ctx& ctx, store::On on, std::int64_t invoiceId, Paise amount) const {
  rest_.checkCashCeiling(ctx, on, invoiceId, amount);
}

void AccountSettlement::settleOnAccount(const Ctx& ctx, store::On on, std::int64_t invoiceId, Paise due,
                                        const PaymentRequest& in) const {
  service::settleOnAccount(ctx, on, *clock_, invoiceId, due, in);
}

DepositSums AccountSettlement::deposits(const Ctx& ctx, store::On on, std::string_view kind, Time from, Time to) const {
  return rest_.deposits(ctx, on, kind, from, to);
}

Paise CompanyStayMoney::held(const Ctx& ctx, store::On on, std::int64_t stayId, std::int64_t requestId) const {
  return rest_.held(ctx, on, stayId, requestId);
}

void CompanyStayMoney::moveDeposits(const Ctx& ctx, store::On tx, std::int64_t requestId, std::int64_t stayId) const {
  rest_.moveDeposits(ctx, tx, requestId, stayId);
}

std::int64_t CompanyStayMoney::depositsNumbered(const Ctx& ctx, std::string_view prefix) const {
  return rest_.depositsNumbered(ctx, prefix);
}

Paise CompanyStayMoney::packagePrice(const Ctx& ctx, std::int64_t packageId) const {
  return rest_.packagePrice(ctx, packageId);
}

void CompanyStayMoney::chargePackage(const Ctx& ctx, std::int64_t stayId, std::int64_t packageId,
                                     const Staff& by) const {
  rest_.chargePackage(ctx, stayId, packageId, by);
}

Paise CompanyStayMoney::stayOwed(const Ctx& ctx, store::On on, std::int64_t stayId) const {
  return rest_.stayOwed(ctx, on, stayId);
}

std::vector<StayPayer> CompanyStayMoney::payers(const Ctx& ctx, bool activeOnly) const {
  std::vector<StayPayer> out;
  for (auto& p : accounts_->Payers(ctx, activeOnly)) out.push_back(StayPayer{p.id, std::move(p.name)});
  return out;
}

}  // namespace sv::service
