#pragma once
// Stay billing as billing and the wards reach it: a payment's company account, and the companies
// a stay may be paid by. The deposits and the cash ceiling keep the stand-ins' answers until they
// are built here.

#include <vector>

#include "modules/billing/billing.hpp"
#include "modules/wards/stay_money.hpp"

namespace sv::service {

class Accounts;

class AccountSettlement final : public Settlement {
 public:
  explicit AccountSettlement(const Clock& clock) : clock_(&clock) {}
  void checkCashCeiling(const Ctx& ctx, store::On on, std::int64_t invoiceId, Paise amount) const override;
  void settleOnAccount(const Ctx& ctx, store::On on, std::int64_t invoiceId, Paise due,
                       const PaymentRequest& in) const override;
  DepositSums deposits(const Ctx& ctx, store::On on, std::string_view kind, Time from, Time to) const override;

 private:
  const Clock* clock_;
  NoSettlement rest_;
};

class CompanyStayMoney final : public StayMoney {
 public:
  explicit CompanyStayMoney(const Accounts& accounts) : accounts_(&accounts) {}
  Paise held(const Ctx& ctx, store::On on, std::int64_t stayId, std::int64_t requestId) const override;
  void moveDeposits(const Ctx& ctx, store::On tx, std::int64_t requestId, std::int64_t stayId) const override;
  std::int64_t depositsNumbered(const Ctx& ctx, std::string_view prefix) const override;
  Paise packagePrice(const Ctx& ctx, std::int64_t packageId) const override;
  void chargePackage(const Ctx& ctx, std::int64_t stayId, std::int64_t packageId, const Staff& by) const override;
  Paise stayOwed(const Ctx& ctx, store::On on, std::int64_t stayId) const override;
  // The companies of the clinic's accounts.
  std::vector<StayPayer> payers(const Ctx& ctx, bool activeOnly) const override;

 private:
  const Accounts* accounts_;
  NoStayMoney rest_;
};

}  // namespace sv::service
