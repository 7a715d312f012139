#pragma once
// Deposits: money held against a stay before its bill, taken by cash, UPI or card for an open stay
// or for a bed held for a patient, numbered "DR-<year>-0001" by year, and given back whole by a
// voucher in the series "DV" while none of it is set against a bill. Also the cash ceiling of one
// stay: all the cash received for it (cash deposits and cash paid on its bills) stays under
// ₹2,00,000, as section 269ST of the Income Tax Act requires. Every rule that reads money runs in
// the transaction that records the money, after the stay's (or the request's) row is locked, so
// two desks at once are counted one after the other.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"
#include "modules/billing/billing.hpp"

namespace sv {
class Ctx;
struct Staff;
namespace realtime {
class Hub;
}
namespace store {
class DB;
class On;
class Tx;
}  // namespace store
}  // namespace sv

namespace sv::service {

class Wards;

inline const ErrorKind ErrDepositShape{"a deposit is an amount in rupees, taken by cash, UPI or card"};
inline const ErrorKind ErrDepositFor{"a deposit is taken for a patient in a bed, or for a bed held for one"};
inline const ErrorKind ErrDepositReturned{"that deposit has already been given back"};
inline const ErrorKind ErrDepositUsed{
    "that deposit is already set against the bill — what is left over is given back when the bill is settled"};

// Cash for one stay must stay under this, 20,000,000 paise.
inline constexpr Paise kCashCeiling{20'000'000};

// The refusal of cash that would take one stay to the ceiling; `taken` is what was already
// received in cash for the stay (or the bed request).
class CashCeilingError final : public Error {
 public:
  explicit CashCeilingError(Paise taken);
  std::shared_ptr<const Error> clone() const override;
  Paise Taken;
};

struct Deposit {
  std::int64_t id = 0;
  std::string number;
  std::string kind;  // "deposit" or "refund"
  Paise amountPaise;
  std::string mode;  // "cash", "upi" or "card"
  Omit<std::string> reference;
  Omit<std::string> receivedFrom;
  std::string takenBy;
  std::string at;  // RFC 3339, local; empty when the stored time cannot be read
  Omit<std::string> refundOf;
  Omit<std::string> returnedAs;
};
BOOST_DESCRIBE_STRUCT(Deposit, (),
                      (id, number, kind, amountPaise, mode, reference, receivedFrom, takenBy, at, refundOf,
                       returnedAs))

struct DepositInput {
  std::int64_t admissionId = 0;
  std::int64_t requestId = 0;
  Paise amountPaise;
  std::string mode;
  std::string reference;
  std::string receivedFrom;
};
BOOST_DESCRIBE_STRUCT(DepositInput, (), (admissionId, requestId, amountPaise, mode, reference, receivedFrom))

struct DepositAccount {
  std::vector<Deposit> deposits;
  Paise heldPaise;
  Paise askedPaise;
  Paise cashTakenPaise;
};
BOOST_DESCRIBE_STRUCT(DepositAccount, (), (deposits, heldPaise, askedPaise, cashTakenPaise))

// The advance tax inside a deposit: the value before tax and the GST.
struct AdvanceTax {
  Paise taxable;
  Paise gst;
};

class Deposits {
 public:
  Deposits(store::DB& db, realtime::Hub& hub, const Wards& wards, const Clock& clock = systemClock);

  Deposit TakeDeposit(const Ctx& ctx, DepositInput in, const Staff& by) const;
  // Gives the deposit back whole by a voucher; the voucher.
  Deposit GiveBack(const Ctx& ctx, std::int64_t id, std::string_view reference, const Staff& by) const;
  // ErrNotFound for an unknown stay; an ended one is still shown.
  DepositAccount StayDeposits(const Ctx& ctx, std::int64_t stayId) const;
  // ErrNotFound for an unknown request.
  DepositAccount RequestDeposits(const Ctx& ctx, std::int64_t requestId) const;

  // Deposits less vouchers less what was set against the stay's bills; with stay 0, what the bed
  // request holds that has not moved to a stay.
  Paise held(const Ctx& ctx, store::On on, std::int64_t stayId, std::int64_t requestId) const;
  // The cash received for the stay (its cash deposits and cash payments on its bills), or for the
  // bed request with stay 0. Money given back does not lower it.
  Paise cashTaken(const Ctx& ctx, store::On on, std::int64_t stayId, std::int64_t requestId) const;
  // Inside the caller's transaction: refuses with CashCeilingError cash that would take the bill's
  // stay to the ceiling. A bill of no stay passes.
  void checkCashCeiling(const Ctx& ctx, store::On tx, std::int64_t invoiceId, Paise amount) const;
  // The same for the stay (or, with stay 0, the bed request) itself, read on `on` once its row is
  // locked.
  void checkStayCash(const Ctx& ctx, store::On on, std::int64_t stayId, std::int64_t requestId, Paise amount) const;
  // The tax owed on receipt of a deposit of the stay (none for a bed request, stay 0).
  AdvanceTax advanceTax(const Ctx& ctx, store::On on, std::int64_t stayId, Paise amount) const;
  // Inside the caller's transaction: the next number of the series ("DR" or "DV") in this year,
  // the highest so far plus one, held by the series' counter lock until the transaction ends.
  std::string nextNumber(const Ctx& ctx, store::Tx& tx, std::string_view prefix) const;
  // The highest sequence of the numbers that start with `stem` ("DR-2026-"), 0 when none.
  std::int64_t highest(const Ctx& ctx, store::On on, std::string_view stem) const;
  // The stays' deposits of one kind made in [from, to).
  DepositSums sums(const Ctx& ctx, store::On on, std::string_view kind, Time from, Time to) const;
  // Moves the request's deposits onto the new stay, inside the admission's transaction.
  void moveDeposits(const Ctx& ctx, store::On tx, std::int64_t requestId, std::int64_t stayId) const;
  // ErrNotFound when missing.
  Deposit deposit(const Ctx& ctx, std::int64_t id) const;

 private:
  DepositAccount depositAccount(const Ctx& ctx, std::int64_t stayId, std::int64_t requestId) const;
  void moneyMoved(const Ctx& ctx, std::int64_t stayId) const;

  store::DB* db_;
  realtime::Hub* hub_;
  const Wards* wards_;
  const Clock* clock_;
};

}  // namespace sv::service
