/*
 * Defines plain structs that hold query rows between the database and the outpatient services.
 * They have no behaviour beyond one comparison; each is followed by a Boost.Describe list that
 * lets generic code walk its members by name. A field therefore has to be kept in step in three
 * places: the statement, the struct and its list. An optional marks a column that may have no
 * value, and numbers and flags start at zero or false so that an unfilled row holds no stray
 * values.
 */
#pragma once
// The rows the outpatient statements of queries.sql are read into, where they differ from the
// records the services answer.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"
#include "core/time.hpp"

namespace sv::service {

// A prescription line as it is stored: the drug trimmed, days only when given.
struct ConsultRxLine {
  std::string drug, dose, frequency, instructions;
  // No value and 0 are different things here, and the comparison below treats them as different.
  std::optional<std::int64_t> days;
  std::int64_t sortOrder = 0;
  // Compares every member, sortOrder included: the same drug and dose at positions 1 and 2 are not
  // equal, so a changed order counts as a change.
  bool operator==(const ConsultRxLine&) const = default;
};
BOOST_DESCRIBE_STRUCT(ConsultRxLine, (), (drug, dose, frequency, instructions, days, sortOrder))

struct ConsultVisit {
  std::int64_t patientId = 0;
  std::string kind;
  std::string tokenDate;
};
BOOST_DESCRIBE_STRUCT(ConsultVisit, (), (patientId, kind, tokenDate))

// What result entry needs of the order; the rate item's panic limits as stored.
struct ResultOrderWork {
  std::string kind;
  std::int64_t visitId = 0;
  std::int64_t orderedBy = 0;
  std::string description;
  // Kept as text, so they must be turned into numbers before a result is compared with them: as
  // text "9.5" sorts after "10". Either limit may be missing without the other.
  std::optional<std::string> panicLow, panicHigh;
};
BOOST_DESCRIBE_STRUCT(ResultOrderWork, (), (kind, visitId, orderedBy, description, panicLow, panicHigh))

// One value of a recent result, or the result alone when it has none.
struct ResultRecentRow {
  // Repeated on each row of the same result: one with three values comes as three rows with the
  // same orderId, which the reader has to gather into one.
  std::int64_t orderId = 0;
  std::int64_t visitId = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string test;
  std::optional<std::string> doneAt;
  std::int64_t reportCount = 0;
  // All three are empty on the single row of a result without values, so that row must not be
  // turned into a value.
  std::optional<std::string> analyte, value, flag;
};
BOOST_DESCRIBE_STRUCT(ResultRecentRow, (),
                      (orderId, visitId, patientId, patientName, test, doneAt, reportCount, analyte, value, flag))

// A finished radiology study the doctor ordered.
struct ResultRecentStudyRow {
  // A study has its own id, separate from the orderId of ResultRecentRow; the two must not be
  // mixed when both kinds are shown together.
  std::int64_t studyId = 0;
  std::int64_t visitId = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string test;
  std::string summary;
  // Always present here, unlike in ResultRecentRow, because only finished studies are read.
  std::string doneAt;
  std::int64_t reportCount = 0;
};
BOOST_DESCRIBE_STRUCT(ResultRecentStudyRow, (),
                      (studyId, visitId, patientId, patientName, test, summary, doneAt, reportCount))

// One value of a report waiting for the signature, or the report alone when it has none.
struct SignOffRow {
  // The id that signing works with; orderId names the order behind it. Rows sharing a resultId are
  // the values of one report.
  std::int64_t resultId = 0;
  std::int64_t orderId = 0;
  std::string number;
  std::string patient;
  std::optional<std::int64_t> ageYears;
  std::string sex;
  std::string test;
  std::string enteredBy;
  std::string verifiedAt;
  bool critical = false;
  // Empty when the report has no values, and then the row stands for the report alone.
  std::optional<std::string> analyte;
  // A value may be held as a number, as text in valueText, or be missing, so a reader has to check
  // before using either.
  std::optional<double> valueNum;
  std::optional<std::string> valueText, unit, flag;
};
BOOST_DESCRIBE_STRUCT(SignOffRow, (),
                      (resultId, orderId, number, patient, ageYears, sex, test, enteredBy, verifiedAt, critical,
                       analyte, valueNum, valueText, unit, flag))

struct SignOffOrder {
  std::int64_t orderId = 0;
  std::int64_t visitId = 0;
  std::int64_t orderedBy = 0;
  std::string description;
};
BOOST_DESCRIBE_STRUCT(SignOffOrder, (), (orderId, visitId, orderedBy, description))

struct VitalsPendingRow {
  std::int64_t visitId = 0;
  std::string token;
  std::string patientName;
  std::optional<std::int64_t> ageYears;
  std::string sex, allergies, reason, doctor, status;
  // A parsed Time, where the casualty rows keep their times as text; the braces give it a defined
  // starting value.
  Time arrivedAt{};
};
BOOST_DESCRIBE_STRUCT(VitalsPendingRow, (),
                      (visitId, token, patientName, ageYears, sex, allergies, reason, doctor, status, arrivedAt))

// The patient, order and ordering doctor every list of work starts with.
struct QueueRowBase {
  // Shared by QueueWorkRow and QueueDoneRow, so a column added here has to be selected by the
  // statements for both.
  std::int64_t orderId = 0;
  std::int64_t visitId = 0;
  std::string token, patientName;
  std::optional<std::int64_t> ageYears;
  std::string sex, description, doctor, status, notes;
  std::int64_t reportCount = 0;
  Time orderedAt{};
};
BOOST_DESCRIBE_STRUCT(QueueRowBase, (),
                      (orderId, visitId, token, patientName, ageYears, sex, description, doctor, status, notes,
                       reportCount, orderedAt))

// Work waiting in a queue.
struct QueueWorkRow : QueueRowBase {
  std::string allergies, resultType, unit;
  // Each limit can be missing alone, so a range may be open at one end: a low of 4 with no high
  // sets no upper limit.
  std::optional<double> refLow, refHigh;
  std::string sampleNumber;
};
// The base is named in the second argument so that code walking inherited members reaches the
// shared columns; only the added ones are listed here.
BOOST_DESCRIBE_STRUCT(QueueWorkRow, (QueueRowBase), (allergies, resultType, unit, refLow, refHigh, sampleNumber))

// Finished work; orderedAt is when it was finished.
struct QueueDoneRow : QueueRowBase {
  std::string completedBy;
};
BOOST_DESCRIBE_STRUCT(QueueDoneRow, (QueueRowBase), (completedBy))

struct QueueSentRow {
  // Stands alone and does not build on QueueRowBase, as it carries only part of those columns.
  std::int64_t orderId = 0;
  std::int64_t visitId = 0;
  std::string token, patientName, description, status;
  Time orderedAt{};
};
BOOST_DESCRIBE_STRUCT(QueueSentRow, (), (orderId, visitId, token, patientName, description, status, orderedAt))

struct QueueValueRow {
  // Ties a value to its row in a list of work; an order with several values has several of these
  // rows.
  std::int64_t orderId = 0;
  std::string analyte, value;
};
BOOST_DESCRIBE_STRUCT(QueueValueRow, (), (orderId, analyte, value))

struct CasualtyVisitRow {
  std::int64_t patientId = 0;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(CasualtyVisitRow, (), (patientId, kind))

// The case sheet as stored; times as stored.
struct CasualtyCaseRow {
  std::int64_t id = 0;
  std::int64_t visitId = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  // A visit may have no token, which is kept apart from an empty one.
  std::optional<std::string> token;
  std::string caseType, broughtBy;
  // Staff ids, empty while nobody is named; 0 is not used to mean that.
  std::optional<std::int64_t> attendingDoctor, assistingNurse;
  std::string onArrival, treatment, outcome;
  bool isMlc = false;
  std::string policeStation, mlcNumber;
  // Empty when no time of intimation is stored, which differs from an empty police station or
  // number, held as plain text.
  std::optional<std::string> mlcIntimatedAt;
  std::string arrivedAt;
  // Two separate times: either can be missing while the other is set, so one must not be read for
  // the other.
  std::optional<std::string> dischargedAt, closedAt;
};
BOOST_DESCRIBE_STRUCT(CasualtyCaseRow, (),
                      (id, visitId, patientId, patientName, token, caseType, broughtBy, attendingDoctor,
                       assistingNurse, onArrival, treatment, outcome, isMlc, policeStation, mlcNumber, mlcIntimatedAt,
                       arrivedAt, dischargedAt, closedAt))

struct CasualtyStateRow {
  std::string caseType;
  // Has a value once a closing time is stored, which tells an open case from a closed one without
  // reading the whole sheet.
  std::optional<std::string> closedAt;
};
BOOST_DESCRIBE_STRUCT(CasualtyStateRow, (), (caseType, closedAt))

struct CasualtyPackageLine {
  std::int64_t rateItemId = 0;
  // How many of the rate item the package holds: a line with qty 3 is one row, not three.
  std::int64_t qty = 0;
};
BOOST_DESCRIBE_STRUCT(CasualtyPackageLine, (), (rateItemId, qty))

// What closing a case checks.
struct CasualtyClosingRow {
  bool isMlc = false;
  std::string policeStation, mlcNumber;
  // Two optional times declared together but answering different questions: whether the intimation
  // was timed and whether the case is already closed.
  std::optional<std::string> mlcIntimatedAt, closedAt;
};
BOOST_DESCRIBE_STRUCT(CasualtyClosingRow, (), (isMlc, policeStation, mlcNumber, mlcIntimatedAt, closedAt))

struct CasualtyStockLine {
  std::string description;
  std::int64_t qty = 0;
};
BOOST_DESCRIBE_STRUCT(CasualtyStockLine, (), (description, qty))

struct CasualtyOpenRow {
  std::int64_t visitId = 0;
  std::string patientName;
  std::optional<std::string> token;
  std::string caseType;
  bool isMlc = false;
  // Kept as text as stored, so it has to be parsed before a waiting time can be worked out from
  // it.
  std::string arrivedAt;
};
BOOST_DESCRIBE_STRUCT(CasualtyOpenRow, (), (visitId, patientName, token, caseType, isMlc, arrivedAt))

struct CasualtyArrivalRow {
  std::int64_t visitId = 0;
  std::string patientName;
  std::optional<std::string> token;
  std::string arrivedAt;
  // Empty when the age is not known, so that a newborn's 0 keeps its meaning.
  std::optional<std::int64_t> ageYears;
  std::string sex, reason;
};
BOOST_DESCRIBE_STRUCT(CasualtyArrivalRow, (), (visitId, patientName, token, arrivedAt, ageYears, sex, reason))

struct CasualtySheetPeople {
  std::string patientCode;
  std::optional<std::int64_t> ageYears;
  std::string sex, doctor, nurse;
};
BOOST_DESCRIBE_STRUCT(CasualtySheetPeople, (), (patientCode, ageYears, sex, doctor, nurse))

struct CertificateVisitRow {
  std::int64_t patientId = 0;
  std::string name, sex;
  std::optional<std::int64_t> ageYears;
  std::string tokenDate, referrer;
};
BOOST_DESCRIBE_STRUCT(CertificateVisitRow, (), (patientId, name, sex, ageYears, tokenDate, referrer))

struct CertificatePeopleRow {
  std::string patientName, patientCode;
  // The doctor's id goes with the names on this row, while the patient is given only by name and
  // code.
  std::int64_t doctorId = 0;
  std::string doctorName, qualifications, councilRegNo;
};
BOOST_DESCRIBE_STRUCT(CertificatePeopleRow, (),
                      (patientName, patientCode, doctorId, doctorName, qualifications, councilRegNo))

}  // namespace sv::service
