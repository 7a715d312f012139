#pragma once
// The rows stay billing's named statements read (queries.sql), where no record of the service has
// exactly their columns. Each member is bound to the column of its name.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"

namespace sv::service {

struct PayerRow {
  std::int64_t id = 0;
  std::string name;
  std::string place;
  std::string gstin;
  std::string address;
  std::string email;
  std::string phone;
  Paise creditLimitPaise;
  std::string covers;
  bool active = false;
  Paise usedThisMonthPaise;
  Paise outstandingPaise;
};
BOOST_DESCRIBE_STRUCT(PayerRow, (),
                      (id, name, place, gstin, address, email, phone, creditLimitPaise, covers, active,
                       usedThisMonthPaise, outstandingPaise))

// What a company agreed to when a bill goes on its account.
struct PayerTerms {
  std::string covers;
  Paise creditLimitPaise;
  bool active = false;
};
BOOST_DESCRIBE_STRUCT(PayerTerms, (), (covers, creditLimitPaise, active))

struct StatementBillRow {
  std::int64_t invoiceId = 0;
  std::string number;
  std::optional<Time> paidAt;
  std::string patient;
  std::string employeeId;
  std::string slip;
  Paise amountPaise;
};
BOOST_DESCRIBE_STRUCT(StatementBillRow, (), (invoiceId, number, paidAt, patient, employeeId, slip, amountPaise))

struct BillCategory {
  std::int64_t invoiceId = 0;
  std::string category;
};
BOOST_DESCRIBE_STRUCT(BillCategory, (), (invoiceId, category))

struct AccountReceiptRow {
  Paise amountPaise;
  Paise tdsPaise;
  std::string mode;
  std::string reference;
  std::string receivedOn;
  std::string byName;
};
BOOST_DESCRIBE_STRUCT(AccountReceiptRow, (), (amountPaise, tdsPaise, mode, reference, receivedOn, byName))

struct MonthMarks {
  std::optional<Time> sentAt;
  std::optional<Time> settledAt;
};
BOOST_DESCRIBE_STRUCT(MonthMarks, (), (sentAt, settledAt))

}  // namespace sv::service
