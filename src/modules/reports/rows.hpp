#pragma once
// The rows the registers read, one record per statement of queries.sql.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"

namespace sv::service {

// One visit of the OP register with its patient, doctor, casualty case, latest review date and
// what its bills came to.
struct OPVisitRow {
  std::int64_t id = 0;
  std::int64_t patientId = 0;
  std::optional<std::string> token;
  std::string day;
  Time arrivedAt{};
  std::string patientCode;
  std::string patientName;
  std::optional<std::int64_t> ageYears;
  std::string sex;
  std::string phone;
  std::optional<std::string> doctor;
  std::string reason;
  std::string kind;
  std::int64_t isMlc = 0;
  std::string mlcNumber;
  std::string reviewOn;
  Paise billedPaise;
  Paise paidPaise;
};
BOOST_DESCRIBE_STRUCT(OPVisitRow, (),
                      (id, patientId, token, day, arrivedAt, patientCode, patientName, ageYears, sex, phone, doctor,
                       reason, kind, isMlc, mlcNumber, reviewOn, billedPaise, paidPaise))

// One bill of the bill register, with its latest payment's mode and collector.
struct RegisterBill {
  std::int64_t id = 0;
  std::string number;
  std::string patientName;
  std::optional<std::string> token;
  std::string till;
  std::string status;
  std::optional<std::string> items;
  Paise discountPaise;
  Paise totalPaise;
  std::optional<std::string> mode;
  std::optional<std::string> collectedBy;
  Time createdAt{};
};
BOOST_DESCRIBE_STRUCT(RegisterBill, (),
                      (id, number, patientName, token, till, status, items, discountPaise, totalPaise, mode,
                       collectedBy, createdAt))

// One unpaid bill of the dues list with its patient, its stay's dues note and what is still owed.
struct OwedBill {
  std::int64_t patientId = 0;
  std::string number;
  Time createdAt{};
  std::string patientName;
  std::string patientCode;
  std::string phone;
  std::string stayNumber;  // empty for a bill without a stay
  std::string duesReason;
  std::string duesBy;
  std::string items;
  Paise owedPaise;
};
BOOST_DESCRIBE_STRUCT(OwedBill, (),
                      (patientId, number, createdAt, patientName, patientCode, phone, stayNumber, duesReason, duesBy,
                       items, owedPaise))
// One group of the stock sold: a medicine name, its channel ("counter", "rx", "ward") and reason,
// with units turned so that what left the shelf counts positive.
struct SoldGroup {
  std::string name;
  std::string channel;
  std::string reason;
  std::int64_t units = 0;
  Paise valuePaise;
  Paise costPaise;
};
BOOST_DESCRIBE_STRUCT(SoldGroup, (), (name, channel, reason, units, valuePaise, costPaise))

// One batch of the shelf at the period's end: `sold` is positive, `other` signed.
struct ShelfBatchRow {
  std::int64_t medicine = 0;
  std::string name;
  std::string number;
  std::string expiry;
  std::int64_t reorder = 0;
  std::int64_t qty = 0;
  std::int64_t received = 0;
  std::int64_t sold = 0;
  std::int64_t other = 0;
  Paise cost;
  Paise mrp;
};
BOOST_DESCRIBE_STRUCT(ShelfBatchRow, (), (medicine, name, number, expiry, reorder, qty, received, sold, other, cost, mrp))

}  // namespace sv::service
