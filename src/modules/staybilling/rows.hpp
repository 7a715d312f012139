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

// A stay as a deposit taken for it sees it.
struct DepositStay {
  std::int64_t patientId = 0;
  bool open = false;
};
BOOST_DESCRIBE_STRUCT(DepositStay, (), (patientId, open))

struct DepositRequest {
  std::int64_t patientId = 0;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(DepositRequest, (), (patientId, status))

// The ward of a stay's bed, for the advance tax.
struct DepositWard {
  std::string kind;
  bool intensiveCare = false;
  Paise bedRatePaise;
};
BOOST_DESCRIBE_STRUCT(DepositWard, (), (kind, intensiveCare, bedRatePaise))

// What giving a deposit back copies onto its voucher.
struct DepositHead {
  std::string kind;
  std::int64_t patientId = 0;
  std::int64_t admissionId = 0;
  std::int64_t requestId = 0;
  Paise amountPaise;
  std::string mode;
  std::string receivedFrom;
  std::string number;
};
BOOST_DESCRIBE_STRUCT(DepositHead, (), (kind, patientId, admissionId, requestId, amountPaise, mode, receivedFrom, number))

struct DepositListRow {
  std::int64_t id = 0;
  std::string number;
  std::string kind;
  Paise amountPaise;
  std::string mode;
  std::string reference;
  std::string receivedFrom;
  std::string takenBy;
  std::string createdAt;  // stored UTC text
  std::string refundOf;
  std::string returnedAs;
};
BOOST_DESCRIBE_STRUCT(DepositListRow, (),
                      (id, number, kind, amountPaise, mode, reference, receivedFrom, takenBy, createdAt, refundOf,
                       returnedAs))

struct DepositSumsRow {
  std::int64_t count = 0;
  Paise sumPaise;
  Paise cashPaise;
};
BOOST_DESCRIBE_STRUCT(DepositSumsRow, (), (count, sumPaise, cashPaise))

// What the stay account reads of the admission.
struct AccountStayRow {
  std::int64_t fromVisitId = 0;
  std::int64_t payerId = 0;
  Paise depositAskedPaise;
};
BOOST_DESCRIBE_STRUCT(AccountStayRow, (), (fromVisitId, payerId, depositAskedPaise))

struct AccountLineRow {
  std::int64_t id = 0;
  std::string description;
  std::string category;
  std::int64_t qty = 0;
  Paise amountPaise;
  Paise gstPaise;
  Time createdAt{};
  bool dispensed = false;
  bool doctor = false;
  bool custom = false;  // typed in at the desk, not from the rate card
  std::string invoice;
  std::int64_t visitId = 0;
  std::string postedDay;  // the stay charge's day key, empty for a line no posting wrote
  std::string routesTo;
};
BOOST_DESCRIBE_STRUCT(AccountLineRow, (),
                      (id, description, category, qty, amountPaise, gstPaise, createdAt, dispensed, doctor, custom, invoice,
                       visitId, postedDay, routesTo))

struct AccountReturnRow {
  std::int64_t id = 0;
  std::int64_t itemId = 0;  // 0 once the issued line was returned whole and removed
  std::string description;
  std::int64_t qty = 0;
  Paise amountPaise;
  Time issuedAt{};
  Time createdAt{};
  std::string invoice;
};
BOOST_DESCRIBE_STRUCT(AccountReturnRow, (), (id, itemId, description, qty, amountPaise, issuedAt, createdAt, invoice))

struct AccountBillRow {
  std::int64_t id = 0;
  std::string number;
  std::string status;
  Paise totalPaise;
  std::int64_t visitId = 0;
  Paise paidPaise;
  Paise depositPaise;
};
BOOST_DESCRIBE_STRUCT(AccountBillRow, (), (id, number, status, totalPaise, visitId, paidPaise, depositPaise))

struct AccountBedRow {
  Time fromAt{};
  std::optional<Time> toAt;  // none while the stay is in that bed
  std::string label;
};
BOOST_DESCRIBE_STRUCT(AccountBedRow, (), (fromAt, toAt, label))

struct AccountPayerRow {
  std::string name;
  Paise creditLimitPaise;
  std::string covers;
};
BOOST_DESCRIBE_STRUCT(AccountPayerRow, (), (name, creditLimitPaise, covers))

struct CategorySum {
  std::string category;
  Paise amountPaise;
};
BOOST_DESCRIBE_STRUCT(CategorySum, (), (category, amountPaise))

// What the final bill reads of the admission, its settlement and the money met on its bills.
struct FinalStayRow {
  std::int64_t fromVisitId = 0;
  std::int64_t payerId = 0;
  bool payerActive = false;
  std::string covers;
  std::optional<Time> settledAt;
  Paise duesPaise;
  std::string duesReason;
  std::string duesBy;
  std::string billNumber;
  Paise fromDepositsPaise;
  Paise onAccountPaise;
  Paise paidMoneyPaise;
  Paise givenBackPaise;
  std::int64_t wardIssued = 0;
  std::optional<Time> lastReturn;
};
BOOST_DESCRIBE_STRUCT(FinalStayRow, (),
                      (fromVisitId, payerId, payerActive, covers, settledAt, duesPaise, duesReason, duesBy, billNumber,
                       fromDepositsPaise, onAccountPaise, paidMoneyPaise, givenBackPaise, wardIssued, lastReturn))

struct FinalPackageRow {
  std::string name;
  std::int64_t includedDays = 0;
};
BOOST_DESCRIBE_STRUCT(FinalPackageRow, (), (name, includedDays))

struct FinalDiscountRow {
  std::string reason;
  std::string approver;
  Paise amountPaise;
};
BOOST_DESCRIBE_STRUCT(FinalDiscountRow, (), (reason, approver, amountPaise))

// A line of a stay's untouched reception bill, as the company split weighs it.
struct SplitLine {
  std::int64_t id = 0;
  std::int64_t invoiceId = 0;
  std::string category;
};
BOOST_DESCRIBE_STRUCT(SplitLine, (), (id, invoiceId, category))

// A bill of the company split once its uncovered lines have moved off it.
struct SplitBillLeft {
  Paise totalPaise;
  std::int64_t lines = 0;
};
BOOST_DESCRIBE_STRUCT(SplitBillLeft, (), (totalPaise, lines))
// A stay as the billing desk's list reads it, with its money summed in the same statement.
struct InpatientReadRow {
  std::int64_t admissionId = 0;
  std::string number;
  std::int64_t patientId = 0;
  std::string patientName;
  std::optional<std::int64_t> ageYears;
  std::string sex;
  std::string bed;
  std::string ward;
  bool isMlc = false;
  std::string consultant;
  std::optional<std::string> fitAt;
  std::string fitBy;
  std::string payer;
  std::int64_t payerId = 0;
  std::string attendantName;
  std::string attendantRelation;
  std::string attendantPhone;
  std::string admittedAt;
  std::optional<std::string> dischargedAt;
  Paise askedPaise;
  Paise estimatePaise;
  Paise duesPaise;
  Paise chargedPaise;
  Paise paidPaise;
  Paise heldPaise;
  std::int64_t openInvoiceId = 0;
  bool settled = false;
  std::string package;
};
BOOST_DESCRIBE_STRUCT(InpatientReadRow, (),
                      (admissionId, number, patientId, patientName, ageYears, sex, bed, ward, isMlc, consultant, fitAt,
                       fitBy, payer, payerId, attendantName, attendantRelation, attendantPhone, admittedAt,
                       dischargedAt, askedPaise, estimatePaise, duesPaise, chargedPaise, paidPaise, heldPaise,
                       openInvoiceId, settled, package))

}  // namespace sv::service
