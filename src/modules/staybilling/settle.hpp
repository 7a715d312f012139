#pragma once
// Settling a stay at the billing desk, in one transaction: the discount on the stay's own bill,
// the company's share put on its account, the deposits set against the bills (oldest deposit
// first, oldest bill first), the balance taken by cash, UPI or card under the stay's cash
// ceiling, what is still unpaid left as dues with a reason, and every deposit with money left
// given back by a voucher. A stay may be settled again when new charges come; only a cancelled
// one cannot be. The stay's row is locked first, so two desks settling one stay go one after the
// other and the second finds what the first left.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"
#include "modules/billing/billing.hpp"
#include "modules/staybilling/final_bill.hpp"

namespace sv {
class Ctx;
namespace realtime {
class Hub;
}
namespace store {
class DB;
class Tx;
}  // namespace store
}  // namespace sv

namespace sv::service {

class Admissions;
class Deposits;
class StayAccounts;

inline const ErrorKind ErrNothingToSettle{"there is nothing left to settle on this stay"};
inline const ErrorKind ErrPayingOverBalance{"what is paid now cannot be more than the balance"};
inline const ErrorKind ErrBalanceMode{"the balance is paid by cash, UPI or card"};
inline const ErrorKind ErrDuesReason{"say why the rest is left due, and when it is promised"};

// The body of a settlement: Billing's payment request at the top level (its mode, reference,
// discount and the company's employee id and slip), with the balance paid now and the dues.
struct SettleRequest : PaymentRequest {
  Paise payingPaise;
  bool onAccount = false;
  std::string duesReason;
  std::string duesBy;
};
BOOST_DESCRIBE_STRUCT(SettleRequest, (PaymentRequest), (payingPaise, onAccount, duesReason, duesBy))

struct Settled {
  FinalBill bill;
  std::vector<std::int64_t> vouchers;  // the vouchers this settlement made, in order
};
BOOST_DESCRIBE_STRUCT(Settled, (), (bill, vouchers))

// What the settlement holds of the stay, read with its row locked.
struct SettleStay {
  std::int64_t patientId = 0;
  std::int64_t visitId = 0;
  std::int64_t payerId = 0;
  std::string payerRef;
  bool cancelled = false;
};
BOOST_DESCRIBE_STRUCT(SettleStay, (), (patientId, visitId, payerId, payerRef, cancelled))

// A bill being settled, with what is still owed on it (its total less every payment on it).
struct SettleBill {
  std::int64_t id = 0;
  Paise owedPaise;
};
BOOST_DESCRIBE_STRUCT(SettleBill, (), (id, owedPaise))

// A deposit of the stay with what is left of it (less its vouchers and what was set against bills).
struct SettleDeposit {
  std::int64_t id = 0;
  std::string number;
  std::string mode;
  std::string receivedFrom;
  Paise leftPaise;
};
BOOST_DESCRIBE_STRUCT(SettleDeposit, (), (id, number, mode, receivedFrom, leftPaise))

// A deposit's money set against a bill, by their places in the lists.
struct DepositShare {
  std::size_t bill = 0;
  std::size_t deposit = 0;
  Paise amount;
};

// The deposits set against the bills: each bill in order takes from each deposit in order until
// nothing is owed on it. Both lists come back lowered by what was set.
std::vector<DepositShare> depositShares(std::vector<SettleBill>& bills, std::vector<SettleDeposit>& deposits);
// What is still owed over the bills; a bill paid beyond its total lowers no other bill's.
Paise balanceOf(const std::vector<SettleBill>& bills);
// The balance paid now spread over the bills in order, each taking at most what it owes: each
// bill's part, by its place. The bills come back lowered by it.
std::vector<Paise> payingShares(std::vector<SettleBill>& bills, Paise paying);

class Settlements {
 public:
  Settlements(store::DB& db, realtime::Hub& hub, const Billing& billing, const Deposits& deposits,
              const StayAccounts& accounts, const Clock& clock = systemClock);

  // Settles the stay; ErrNotFound for an unknown stay, ErrStayEnded for a cancelled one. The
  // request's approver, when set, approves its discount. Any failure leaves everything as it was.
  Settled Settle(const Ctx& ctx, std::int64_t stayId, SettleRequest in, const Staff& by) const;

 private:
  // One settlement as it runs: what it was asked, the stay it holds, and what it has done.
  struct Run {
    std::int64_t stayId = 0;
    const SettleRequest& in;
    const Staff& by;
    Time now{};
    SettleStay stay;
    std::vector<std::string> notes;  // for the stay's log line
    std::vector<std::int64_t> vouchers;
  };
  void settleIn(const Ctx& ctx, store::Tx& tx, Run& run) const;
  // The stay's own bill discounted, re-totalled; the discount.
  Paise discount(const Ctx& ctx, store::Tx& tx, Run& run) const;
  // Puts the lines the stay's company covers on its account, bill by bill, moving the rest to a
  // new bill of the patient; the amount put on the account.
  Paise splitForCompany(const Ctx& ctx, store::Tx& tx, const Run& run) const;

  store::DB* db_;
  realtime::Hub* hub_;
  const Billing* billing_;
  const Deposits* deposits_;
  const StayAccounts* accounts_;
  const Clock* clock_;
};

}  // namespace sv::service
