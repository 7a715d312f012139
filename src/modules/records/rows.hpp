#pragma once
// The rows the record pages' named statements read, where they differ from the records the pages
// answer with.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"

namespace sv::service {

// A patient of the directory before the age and sex are put into words.
struct ReadsDirectoryPatient {
  std::int64_t id = 0;
  std::string code;
  std::string name;
  std::string phone;
  std::optional<std::int64_t> ageYears;
  std::string sex;
  std::string lastVisit;
  std::string doctor;
  Paise duesPaise;
  std::string bed;  // empty when not in a bed
};
BOOST_DESCRIBE_STRUCT(ReadsDirectoryPatient, (),
                      (id, code, name, phone, ageYears, sex, lastVisit, doctor, duesPaise, bed))

struct ReadsPatientTotals {
  std::int64_t visits = 0;
  Paise lifetimeBilledPaise;
  Paise duesPaise;
};
BOOST_DESCRIBE_STRUCT(ReadsPatientTotals, (), (visits, lifetimeBilledPaise, duesPaise))

// An entry of the patient's timeline as the union of its kinds gives it; 0 is no order, bill or
// stay.
struct ReadsTimelineRow {
  std::string kind;
  std::string day;
  std::int64_t visitId = 0;
  std::string title;
  std::string detail;
  std::string flag;
  std::int64_t orderId = 0;
  std::int64_t invoiceId = 0;
  std::int64_t studyId = 0;
  std::int64_t reports = 0;
  std::int64_t admissionId = 0;
};
BOOST_DESCRIBE_STRUCT(ReadsTimelineRow, (),
                      (kind, day, visitId, title, detail, flag, orderId, invoiceId, studyId, reports, admissionId))

// A value of a lab order's result.
struct ReadsLabValue {
  std::int64_t orderId = 0;
  std::string analyte;
  std::optional<double> valueNum;
  std::string valueText;
  std::string flag;
};
BOOST_DESCRIBE_STRUCT(ReadsLabValue, (), (orderId, analyte, valueNum, valueText, flag))

struct ReadsPrescribedDrug {
  std::int64_t visitId = 0;
  std::string drug;
  std::string dose;
};
BOOST_DESCRIBE_STRUCT(ReadsPrescribedDrug, (), (visitId, drug, dose))

struct ReadsTrendRow {
  std::string analyte;
  std::string day;
  double valueNum = 0;
  std::string flag;
};
BOOST_DESCRIBE_STRUCT(ReadsTrendRow, (), (analyte, day, valueNum, flag))

struct ReadsDiagnosis {
  std::string diagnosis;
  std::string day;
};
BOOST_DESCRIBE_STRUCT(ReadsDiagnosis, (), (diagnosis, day))

struct ReadsPastDrug {
  std::string drug;
  std::string dose;
  std::string frequency;
  std::optional<std::int64_t> days;
  std::string instructions;
  std::string prescriber;
  std::string day;
};
BOOST_DESCRIBE_STRUCT(ReadsPastDrug, (), (drug, dose, frequency, days, instructions, prescriber, day))

// A visit with its patient, for the visit page.
struct ReadsVisitHead {
  std::int64_t visitId = 0;
  std::optional<std::string> token;
  std::string kind;
  std::string reason;
  std::string status;
  std::int64_t patientId = 0;
  std::string code;
  std::string name;
  std::string phone;
  std::optional<std::int64_t> ageYears;
  std::string sex;
  std::string bloodGroup;
  std::string allergies;
  std::string conditions;
  Time createdAt{};
};
BOOST_DESCRIBE_STRUCT(ReadsVisitHead, (),
                      (visitId, token, kind, reason, status, patientId, code, name, phone, ageYears, sex, bloodGroup,
                       allergies, conditions, createdAt))

struct ReadsVisitCounts {
  std::int64_t visitCount = 0;
  std::string lastVisit;
};
BOOST_DESCRIBE_STRUCT(ReadsVisitCounts, (), (visitCount, lastVisit))

struct ReadsPrescriptionLine {
  std::string drug;
  std::string dose;
  std::string frequency;
  std::int64_t days = 0;
  std::string instructions;
};
BOOST_DESCRIBE_STRUCT(ReadsPrescriptionLine, (), (drug, dose, frequency, days, instructions))

struct ReadsAdvisedLine {
  std::int64_t rateItemId = 0;
  std::string text;
};
BOOST_DESCRIBE_STRUCT(ReadsAdvisedLine, (), (rateItemId, text))

struct ReadsVisitOrder {
  std::int64_t orderId = 0;
  std::int64_t visitId = 0;
  std::string description;
  std::string status;
  Time orderedAt{};
};
BOOST_DESCRIBE_STRUCT(ReadsVisitOrder, (), (orderId, visitId, description, status, orderedAt))

struct ReadsRecentResult {
  std::int64_t orderId = 0;
  std::int64_t visitId = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string test;
  std::string completedAt;
};
BOOST_DESCRIBE_STRUCT(ReadsRecentResult, (), (orderId, visitId, patientId, patientName, test, completedAt))

struct ReadsBillHolder {
  std::int64_t patientId = 0;
  std::string till;
};
BOOST_DESCRIBE_STRUCT(ReadsBillHolder, (), (patientId, till))

// A bill with its patient, who raised it, what went back and the discount suggested on it.
struct ReadsInvoiceHead {
  std::optional<std::int64_t> visitId;
  std::string status;
  std::int64_t patientId = 0;
  std::string patientName;
  std::optional<std::int64_t> ageYears;
  std::string sex;
  std::string token;
  std::string orderedBy;
  Paise refundedPaise;
  Paise suggestedPaise;
  std::optional<std::int64_t> suggestedBy;
  std::string suggester;
  std::string suggestedReason;
  std::string paidMode;  // the one mode of its payments, "split" for several, empty for none
};
BOOST_DESCRIBE_STRUCT(ReadsInvoiceHead, (),
                      (visitId, status, patientId, patientName, ageYears, sex, token, orderedBy, refundedPaise,
                       suggestedPaise, suggestedBy, suggester, suggestedReason, paidMode))

// A bill line and the kind of the order made from it.
struct ReadsLineRoute {
  std::string description;
  std::optional<std::int64_t> packageId;
  std::optional<std::string> orderKind;
  std::int64_t studies = 0;
};
BOOST_DESCRIBE_STRUCT(ReadsLineRoute, (), (description, packageId, orderKind, studies))

// A lab order with what the bench needs to enter its result.
struct ReadsLabOrderHead {
  std::int64_t orderId = 0;
  std::int64_t visitId = 0;
  std::string token;
  std::string patientName;
  std::optional<std::int64_t> ageYears;
  std::string sex;
  std::string test;
  std::string doctor;
  Time orderedAt{};
  std::string resultType;
  std::string unit;
  std::optional<double> refLow;
  std::optional<double> refHigh;
  Paise paidPaise;
  std::string receipt;
};
BOOST_DESCRIBE_STRUCT(ReadsLabOrderHead, (),
                      (orderId, visitId, token, patientName, ageYears, sex, test, doctor, orderedAt, resultType, unit,
                       refLow, refHigh, paidPaise, receipt))

struct ReadsEnteredValue {
  std::string analyte;
  std::optional<double> value;
  std::string text;
  std::string unit;
  std::optional<double> refLow;
  std::optional<double> refHigh;
};
BOOST_DESCRIBE_STRUCT(ReadsEnteredValue, (), (analyte, value, text, unit, refLow, refHigh))

struct BillsTotals {
  std::int64_t total = 0;
  Paise sumPaise;
  Paise refundedPaise;
};
BOOST_DESCRIBE_STRUCT(BillsTotals, (), (total, sumPaise, refundedPaise))

// A bill of the bills list as stored.
struct BillsPageRow {
  std::int64_t invoiceId = 0;
  std::string number;
  std::int64_t patientId = 0;
  std::string patientName;
  std::optional<std::string> token;
  std::string till;
  std::string status;
  std::optional<std::string> items;
  Paise discountPaise;
  Paise totalPaise;
  std::optional<std::string> mode;
  std::optional<std::string> collectedBy;
  std::optional<Time> paidAt;
  Time createdAt{};
  Paise refundedPaise;
};
BOOST_DESCRIBE_STRUCT(BillsPageRow, (),
                      (invoiceId, number, patientId, patientName, token, till, status, items, discountPaise,
                       totalPaise, mode, collectedBy, paidAt, createdAt, refundedPaise))

struct BillsCreditNote {
  std::int64_t invoiceId = 0;
  std::string number;
  std::string invoiceNumber;
  std::string patientName;
  std::string till;
  Paise amountPaise;
  std::string mode;
  std::string reason;
  std::optional<std::string> givenBy;
  Time createdAt{};
};
BOOST_DESCRIBE_STRUCT(BillsCreditNote, (),
                      (invoiceId, number, invoiceNumber, patientName, till, amountPaise, mode, reason, givenBy,
                       createdAt))

// A lab test of the report viewer, with who ordered, did, entered and signed it.
struct ViewerLabHead {
  std::int64_t patientId = 0;
  std::string patientName;
  std::string patientCode;
  std::optional<std::int64_t> ageYears;
  std::string sex;
  std::string title;
  std::string status;
  std::optional<std::string> orderedAt;
  std::optional<std::string> completedAt;
  std::optional<std::int64_t> rateItemId;
  std::string orderedBy;
  std::string completer;
  std::optional<std::int64_t> resultId;
  std::string remarks;
  std::string enterer;
  std::string signer;
  bool mock = false;
};
BOOST_DESCRIBE_STRUCT(ViewerLabHead, (),
                      (patientId, patientName, patientCode, ageYears, sex, title, status, orderedAt, completedAt,
                       rateItemId, orderedBy, completer, resultId, remarks, enterer, signer, mock))

struct ViewerReach {
  bool consent = false;
  std::string phone;
};
BOOST_DESCRIBE_STRUCT(ViewerReach, (), (consent, phone))

// One line of the gate exemptions as read: a stay's lines carry how many orders they stand for.
struct ExemptionRow {
  std::int64_t visitId = 0;
  std::string at;
  std::string reason;
  std::string note;
  std::string authoriser;
  std::string patient;
  std::string token;
  std::string item;
  std::int64_t count = 0;
  Paise billedPaise;
  Paise paidPaise;
};
BOOST_DESCRIBE_STRUCT(ExemptionRow, (),
                      (visitId, at, reason, note, authoriser, patient, token, item, count, billedPaise, paidPaise))

}  // namespace sv::service
