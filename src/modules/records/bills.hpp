#pragma once
// The bill register and the credit-note list: the bills of a period as the desk and the owner read
// them back, with who paid how and what was refunded, and the refunds of a period. Read models of
// `Reads`; nothing here writes.

#include <cstdint>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "domain/money.hpp"
#include "domain/period.hpp"

namespace sv::service {

struct BillQuery {
  Period period;
  std::string till;    // "reception", "pharmacy"; empty or "all" for both
  std::string status;  // "paid", "due", "cancelled", "pending_payment", "unpaid"; anything else for all
  std::string search;  // part of a bill number or a patient's name
  std::int64_t page = 1;
  std::int64_t size = 25;
};

struct BillRow {
  std::int64_t invoiceId = 0;
  std::string number;
  std::int64_t patientId = 0;
  std::string patientName;
  Omit<std::string> token;
  std::string till;
  std::string status;
  std::string items;  // the line descriptions joined by ", "
  Paise discountPaise;
  Paise totalPaise;
  std::string mode;         // every mode paid in, in the order first paid: "cash + upi"
  std::string collectedBy;  // who took the latest payment
  std::string when;         // paid, else raised (the stored form, in local time)
  std::string raised;
  Paise refundedPaise;
};
BOOST_DESCRIBE_STRUCT(BillRow, (),
                      (invoiceId, number, patientId, patientName, token, till, status, items, discountPaise, totalPaise,
                       mode, collectedBy, when, raised, refundedPaise))

struct Bills {
  std::vector<BillRow> rows;
  std::int64_t total = 0;
  std::int64_t page = 1;
  std::int64_t size = 25;
  std::int64_t pages = 0;
  Paise sumPaise;       // the bills not cancelled
  Paise refundedPaise;  // refunds against every matching bill
};
BOOST_DESCRIBE_STRUCT(Bills, (), (rows, total, page, size, pages, sumPaise, refundedPaise))

struct CreditNoteRow {
  std::int64_t invoiceId = 0;
  std::string number;
  std::string invoiceNumber;
  std::string patientName;
  std::string till;
  Paise amountPaise;
  std::string mode;
  std::string reason;  // the reason's sentence; empty for a code without one
  std::string givenBy;
  std::string when;
};
BOOST_DESCRIBE_STRUCT(CreditNoteRow, (),
                      (invoiceId, number, invoiceNumber, patientName, till, amountPaise, mode, reason, givenBy, when))

}  // namespace sv::service
