#pragma once
// Refunds: money given back against a paid bill as a credit note with its own number. The bill
// itself is never edited; each credit-note line says which bill line the money came off and the
// GST inside it. The records the desk reads and sends; the operations are Billing's.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "domain/kinds.hpp"
#include "domain/money.hpp"

namespace sv::service {

inline const ErrorKind ErrRefundReason{"a refund needs a reason — and a note, when the reason is other"};
inline const ErrorKind ErrRefundMode{"money goes back by cash, UPI or card"};
inline const ErrorKind ErrRefundNoLines{"choose what to give back"};
inline const ErrorKind ErrRefundLineNotOnBill{"that line is not on this bill"};
inline const ErrorKind ErrRefundUnits{"say how many units of the medicine came back"};
inline const ErrorKind ErrRefundTooMuch{"that is more than is left to give back on that line"};
inline const ErrorKind ErrRestockOutOfDate{"only medicine in date can go back on the shelf"};
inline const ErrorKind ErrRefundOnAccount{
    "a bill on a company's account is corrected on its statement, not refunded at the desk"};
// The approver may not give this much back; the sentence says why.
inline const ErrorKind ErrOverCap{"that refund is more than this person may approve"};

// One line of a bill as the refund plan shows it: what it paid, what is left, what happens to
// its work, and for a medicine the units and the batch they came from.
struct RefundableLine {
  std::int64_t itemId = 0;
  std::string description;
  Category category;
  std::int64_t qty = 0;
  Paise paidPaise;
  Paise refundedPaise;
  Paise refundablePaise;
  std::string work;
  std::string effect;
  bool medicine = false;
  std::int64_t returned = 0;
  std::int64_t returnable = 0;
  Paise unitPaise;
  Omit<std::string> batch;
  bool inDate = false;
};
BOOST_DESCRIBE_STRUCT(RefundableLine, (),
                      (itemId, description, category, qty, paidPaise, refundedPaise, refundablePaise, work, effect,
                       medicine, returned, returnable, unitPaise, batch, inDate))

struct RefundLine {
  std::string description;
  Paise amountPaise;
  Optional<std::int64_t> qty;  // medicine units, when any came back
  bool restocked = false;
};
BOOST_DESCRIBE_STRUCT(RefundLine, (), (description, amountPaise, qty, restocked))

// One credit note.
struct Refund {
  std::int64_t id = 0;
  std::string number;
  std::int64_t invoiceId = 0;
  Till till;
  std::string mode;
  std::string reference;
  Paise amountPaise;
  Paise gstPaise;
  std::string reason;
  std::string reasonText;
  std::string note;
  std::string givenBy;     // empty when the person is gone
  std::string approvedBy;
  std::string at;          // "12 Oct 2026, 6:15 PM"
  std::vector<RefundLine> lines;
};
BOOST_DESCRIBE_STRUCT(Refund, (),
                      (id, number, invoiceId, till, mode, reference, amountPaise, gstPaise, reason, reasonText, note,
                       givenBy, approvedBy, at, lines))

// One payment of a bill: a bill paid in several modes has one per part.
struct PaidPart {
  std::string mode;
  Paise amountPaise;
};
BOOST_DESCRIBE_STRUCT(PaidPart, (), (mode, amountPaise))

// The modes of the parts, each once in the order first paid, joined by " + " ("cash + upi"); a
// bill paid in one mode gives that mode.
std::string paidModes(const std::vector<PaidPart>& parts);

// What the desk sees before giving money back.
struct RefundPlan {
  std::int64_t invoiceId = 0;
  std::string number;
  Till till;
  InvoiceStatus status;
  std::string patientName;
  std::int64_t patientId = 0;
  Paise totalPaise;
  Paise refundedPaise;
  std::string paidMode;  // paidModes of the payments
  std::vector<PaidPart> paidParts;  // the payments in the order paid
  std::string paidAt;  // "12 Oct, 6:15 PM"; empty when not paid
  std::vector<RefundableLine> lines;
  std::vector<Refund> refunds;  // oldest first
  std::map<std::string, std::string, std::less<>> reasons;
};
BOOST_DESCRIBE_STRUCT(RefundPlan, (),
                      (invoiceId, number, till, status, patientName, patientId, totalPaise, refundedPaise, paidMode,
                       paidParts, paidAt, lines, refunds, reasons))

struct RefundRequestLine {
  std::int64_t itemId = 0;
  Paise amountPaise;
  std::int64_t qty = 0;
  bool restock = false;
};
BOOST_DESCRIBE_STRUCT(RefundRequestLine, (), (itemId, amountPaise, qty, restock))

struct RefundRequest {
  std::vector<RefundRequestLine> lines;
  std::string reason;
  std::string note;
  std::string mode;
  std::string reference;
};
BOOST_DESCRIBE_STRUCT(RefundRequest, (), (lines, reason, note, mode, reference))

// Someone who may approve at the counter, and what.
struct Approver {
  std::int64_t id = 0;
  std::string name;
  std::int64_t capPercent = 0;
  bool refunds = false;
  bool discounts = false;
  bool accounts = false;
};
BOOST_DESCRIBE_STRUCT(Approver, (), (id, name, capPercent, refunds, discounts, accounts))

}  // namespace sv::service
