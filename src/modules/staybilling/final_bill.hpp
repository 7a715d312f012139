#pragma once
// The final bill of a stay: every bill of the stay summed under fixed heads, the discounts given,
// what the company takes on, what the patient owes after the deposits, and the money already
// met, set against the bills, put on account or given back.

#include <cstdint>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "domain/money.hpp"

namespace sv {
class Ctx;
namespace store {
class On;
}
}  // namespace sv

namespace sv::service {

// Named apart from billing's own bill-head row, which shares this namespace.
struct FinalBillHead {
  std::string head;
  Omit<std::string> detail;
  Paise amountPaise;
};
BOOST_DESCRIBE_STRUCT(FinalBillHead, (), (head, detail, amountPaise))

struct BillDiscount {
  std::string reason;
  std::string by;  // the approver's name; empty when none
  Paise amountPaise;
};
BOOST_DESCRIBE_STRUCT(BillDiscount, (), (reason, by, amountPaise))

struct FinalBill {
  std::int64_t admissionId = 0;
  std::string number;
  std::string billNumber;  // the stay's own bill; empty when there is none
  Omit<std::vector<std::string>> casualtyBills;
  std::vector<FinalBillHead> heads;
  std::vector<BillDiscount> discounts;
  Paise totalPaise;
  Paise paidPaise;
  Paise heldPaise;
  std::vector<std::string> deposits;
  Omit<std::string> payer;
  Paise companySharePaise;
  Paise patientSharePaise;
  Paise toPayPaise;
  Paise toRefundPaise;
  Paise cashTakenPaise;
  std::int64_t wardIssued = 0;
  Omit<std::string> lastReturn;
  Omit<std::string> fitAt;
  Omit<std::string> fitBy;
  Omit<std::string> dischargedAt;
  Omit<std::string> settledAt;
  Paise duesPaise;
  Omit<std::string> duesReason;
  Omit<std::string> duesBy;
  Paise fromDepositsPaise;
  Paise onAccountPaise;
  Paise paidMoneyPaise;
  Paise givenBackPaise;
  bool open = false;
};
BOOST_DESCRIBE_STRUCT(FinalBill, (),
                      (admissionId, number, billNumber, casualtyBills, heads, discounts, totalPaise, paidPaise,
                       heldPaise, deposits, payer, companySharePaise, patientSharePaise, toPayPaise, toRefundPaise,
                       cashTakenPaise, wardIssued, lastReturn, fitAt, fitBy, dischargedAt, settledAt, duesPaise,
                       duesReason, duesBy, fromDepositsPaise, onAccountPaise, paidMoneyPaise, givenBackPaise, open))

// A line of the stay's bills as the heads sort it.
struct HeadLine {
  std::string category;
  Paise grossPaise;  // quantity × unit price, before any discount
  std::int64_t visitId = 0;
  std::string chargeKind;  // the stay charge it came from: "bed", "nursing", "day_care"; empty when none
  bool doctor = false;
  std::string routesTo;
  std::string ward;  // the ward of the stay charge's bed
};
BOOST_DESCRIBE_STRUCT(HeadLine, (), (category, grossPaise, visitId, chargeKind, doctor, routesTo, ward))

// The heads in their fixed order, each line under the first that fits, heads summing to 0 left
// out. `fromVisitId` is the visit the stay came from (0 when none); `packageDetail` the detail of
// the package head ("<name> · 3 days included"), empty when the stay has no package.
std::vector<FinalBillHead> billHeads(const std::vector<HeadLine>& lines, std::int64_t fromVisitId,
                                const std::string& packageDetail);

// What the stay's bills waiting for payment or due still owe: their totals less every payment on
// them.
Paise stayOwed(const Ctx& ctx, store::On on, std::int64_t stayId);

// Whether anything is left to settle: something owed or held, unless the last settlement left
// exactly that owed as dues and nothing is held.
bool finalOpen(Paise owed, Paise held, bool settled, Paise dues);

}  // namespace sv::service
