#pragma once
// Stay billing as billing and the wards reach it: a payment's company account and the cash
// ceiling of its stay, the day's deposits for the till shift, the deposits as their receipts and
// the bill register print them, and the money and companies of a stay as the wards see them.

#include <optional>
#include <vector>

#include "modules/billing/billing.hpp"
#include "modules/billing/stay_deposits.hpp"
#include "modules/wards/stay_money.hpp"

namespace sv::service {

class Accounts;
class Deposits;

class StaySettlement final : public Settlement {
 public:
  StaySettlement(const Deposits& deposits, const Clock& clock) : deposits_(&deposits), clock_(&clock) {}
  void checkCashCeiling(const Ctx& ctx, store::On on, std::int64_t invoiceId, Paise amount) const override;
  void settleOnAccount(const Ctx& ctx, store::On on, std::int64_t invoiceId, Paise due,
                       const PaymentRequest& in) const override;
  DepositSums deposits(const Ctx& ctx, store::On on, std::string_view kind, Time from, Time to) const override;

 private:
  const Deposits* deposits_;
  const Clock* clock_;
};

class DepositPrints final : public StayDeposits {
 public:
  explicit DepositPrints(store::DB& db) : db_(&db) {}
  std::optional<DepositRow> deposit(const Ctx& ctx, std::int64_t id) const override;
  std::vector<DepositRow> periodDeposits(const Ctx& ctx, const Period& period) const override;

 private:
  store::DB* db_;
};

class StayBillingMoney final : public StayMoney {
 public:
  StayBillingMoney(const Accounts& accounts, const Deposits& deposits, store::DB& db)
      : accounts_(&accounts), deposits_(&deposits), db_(&db) {}
  Paise held(const Ctx& ctx, store::On on, std::int64_t stayId, std::int64_t requestId) const override;
  void moveDeposits(const Ctx& ctx, store::On tx, std::int64_t requestId, std::int64_t stayId) const override;
  // The highest number of the series and year so far, as the numbering reads it.
  std::int64_t depositsNumbered(const Ctx& ctx, std::string_view prefix) const override;
  Paise stayOwed(const Ctx& ctx, store::On on, std::int64_t stayId) const override;
  // The companies of the clinic's accounts.
  std::vector<StayPayer> payers(const Ctx& ctx, bool activeOnly) const override;

 private:
  const Accounts* accounts_;
  const Deposits* deposits_;
  store::DB* db_;
};

}  // namespace sv::service
