/*
 * Plain structs that carry database rows to the service code, with no behaviour of their own. A
 * column that can lack a value is a std::optional, so that missing stays distinct from 0 or from
 * an empty text. Times travel as text and are parsed where they are shown, as Samples::samples
 * does with collectedAt; only LabReportRow holds a parsed Time. Rows refer to one another by id: a
 * SampleTestRow finds its tube through sampleId. The Boost.Describe line after a struct lists its
 * members for code that walks them, so struct and list have to change together.
 */
#pragma once
// The rows the laboratory's statements read (queries.sql) before they become the records the
// screens get: stored times and lists still as text, labels not yet put together.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"
#include "core/time.hpp"

namespace sv::service {

// ---- quality control ----

struct QCControlRow {
  std::int64_t id = 0;
  std::int64_t analyserId = 0;
  std::string analyser;
  std::string name;
  std::string level;
  std::string lot;
  std::string useUntil;
  std::string sampleName;
  bool active = false;
  std::int64_t runs = 0;
};
// The empty parentheses mean no base classes. A misspelt member here fails to compile, but one
// left out still compiles and is simply not seen by code that walks the description.
BOOST_DESCRIBE_STRUCT(QCControlRow, (),
                      (id, analyserId, analyser, name, level, lot, useUntil, sampleName, active, runs))

struct QCControlLot {
  std::string lot;
  std::int64_t analyserId = 0;
};
BOOST_DESCRIBE_STRUCT(QCControlLot, (), (lot, analyserId))

struct QCStoredTarget {
  std::int64_t id = 0;
  std::string code;
  double mean = 0;
  double sd = 0;
  std::string source;
};
BOOST_DESCRIBE_STRUCT(QCStoredTarget, (), (id, code, mean, sd, source))

struct QCRunLock {
  std::string verdict;
  std::string sampleName;
  std::int64_t analyserId = 0;
};
BOOST_DESCRIBE_STRUCT(QCRunLock, (), (verdict, sampleName, analyserId))

struct QCRunToCheck {
  // Optional because a run can stand without a control; a plain 0 would look like an id.
  std::optional<std::int64_t> controlId;
  std::int64_t analyserId = 0;
  std::string receivedAt;
};
BOOST_DESCRIBE_STRUCT(QCRunToCheck, (), (controlId, analyserId, receivedAt))

struct QCStoredValue {
  std::int64_t id = 0;
  std::string code;
  double value = 0;
};
BOOST_DESCRIBE_STRUCT(QCStoredValue, (), (id, code, value))

struct QCOtherLevel {
  // The value comes with its mean and sd instead of a ready z, so the reader works out the
  // distance: value 108, mean 100 and sd 4 give 8 / 4 = 2 standard deviations above. That division
  // needs an sd other than 0.
  std::int64_t controlId = 0;
  double value = 0;
  double mean = 0;
  double sd = 0;
};
BOOST_DESCRIBE_STRUCT(QCOtherLevel, (), (controlId, value, mean, sd))

struct QCRunRow {
  std::int64_t id = 0;
  std::int64_t analyserId = 0;
  std::string analyser;
  // Control, level and name are optional together while the analyser is not: a run is still listed
  // when no control belongs to it, and readers must cope with all three being empty.
  std::optional<std::int64_t> controlId;
  std::optional<std::string> level;
  std::optional<std::string> name;
  std::string sample;
  std::string verdict;
  std::string receivedAt;
  std::optional<std::int64_t> enteredBy;
  bool mock = false;
};
BOOST_DESCRIBE_STRUCT(QCRunRow, (),
                      (id, analyserId, analyser, controlId, level, name, sample, verdict, receivedAt, enteredBy, mock))

struct QCValueRow {
  std::string code;
  std::string analyte;
  std::string unit;
  double value = 0;
  // Test for presence, not for zero: a z of 0 is a real result that lies exactly on the mean.
  std::optional<double> z;
  std::string rules;
  std::string verdict;
};
BOOST_DESCRIBE_STRUCT(QCValueRow, (), (code, analyte, unit, value, z, rules, verdict))

struct QCAnalyteRow {
  std::string analyte;
  std::string unit;
};
BOOST_DESCRIBE_STRUCT(QCAnalyteRow, (), (analyte, unit))

struct QCPointRow {
  // Carries no code or analyte, unlike QCValueRow, so a list of points makes sense only to a
  // caller that already knows which series it asked for.
  std::int64_t runId = 0;
  std::string receivedAt;
  std::optional<std::int64_t> enteredBy;
  double value = 0;
  std::optional<double> z;
  std::string rules;
  std::string verdict;
};
BOOST_DESCRIBE_STRUCT(QCPointRow, (), (runId, receivedAt, enteredBy, value, z, rules, verdict))

struct QCChangeRow {
  // Names neither the control nor the code that changed; the caller has to know them from what it
  // asked for.
  std::string changedAt;
  double mean = 0;
  double sd = 0;
  std::string source;
  std::int64_t runs = 0;
  std::string byName;
};
BOOST_DESCRIBE_STRUCT(QCChangeRow, (), (changedAt, mean, sd, source, runs, byName))

struct QCMonthPair {
  std::int64_t controlId = 0;
  std::string code;
};
BOOST_DESCRIBE_STRUCT(QCMonthPair, (), (controlId, code))

struct QCMonthRejectionRow {
  std::string openedAt;
  std::string analyser;
  std::string level;
  std::string name;
  std::string code;
  double value = 0;
  std::optional<double> z;
  std::string rules;
  std::string actions;
  std::string note;
  std::string closedBy;
  // Tells an open rejection from a closed one. closedBy is a plain text that can only be blank, so
  // it is the weaker test.
  std::optional<std::string> closedAt;
  // Empty when there is no rerun to show, since a rerun may itself measure 0.
  std::optional<double> rerun;
};
BOOST_DESCRIBE_STRUCT(QCMonthRejectionRow, (),
                      (openedAt, analyser, level, name, code, value, z, rules, actions, note, closedBy, closedAt,
                       rerun))

struct QCMonthChangeRow {
  // A change as in QCChangeRow, but with analyser, level, name and code, so that changes of
  // different controls can stand in one list. The source is not carried.
  std::string changedAt;
  std::string analyser;
  std::string level;
  std::string name;
  std::string code;
  double mean = 0;
  double sd = 0;
  std::int64_t runs = 0;
  std::string byName;
};
BOOST_DESCRIBE_STRUCT(QCMonthChangeRow, (), (changedAt, analyser, level, name, code, mean, sd, runs, byName))

struct QCMonthReleaseRow {
  std::string at;
  std::string analyser;
  std::string sample;
  std::string code;
  std::string reason;
  std::string byName;
};
BOOST_DESCRIBE_STRUCT(QCMonthReleaseRow, (), (at, analyser, sample, code, reason, byName))

struct QCRerunRow {
  std::int64_t valueId = 0;
  double value = 0;
  std::string verdict;
  std::string receivedAt;
};
BOOST_DESCRIBE_STRUCT(QCRerunRow, (), (valueId, value, verdict, receivedAt))

// The rejection's own columns that a rerun is looked for by.
struct QCRejected {
  std::int64_t controlId = 0;
  std::string code;
  std::int64_t valueId = 0;
  std::optional<std::string> closedAt;
};
BOOST_DESCRIBE_STRUCT(QCRejected, (), (controlId, code, valueId, closedAt))

struct QCOpenRejectionRow {
  std::int64_t id = 0;
  std::int64_t analyserId = 0;
  std::string analyser;
  std::int64_t controlId = 0;
  std::string level;
  std::string name;
  std::string code;
  std::string analyte;
  std::string unit;
  double value = 0;
  std::optional<double> z;
  std::string rules;
  std::string openedAt;
  // The measured value's id, not the rejection's, which is id above. Both are plain integers, so a
  // mix-up compiles.
  std::int64_t valueId = 0;
  std::int64_t waiting = 0;
};
BOOST_DESCRIBE_STRUCT(QCOpenRejectionRow, (),
                      (id, analyserId, analyser, controlId, level, name, code, analyte, unit, value, z, rules, openedAt,
                       valueId, waiting))

struct QCHoldRow {
  std::string code;
  std::string rules;
  std::string openedAt;
  std::string level;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(QCHoldRow, (), (code, rules, openedAt, level, name))

struct QCOverrideRow {
  std::string code;
  std::string reason;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(QCOverrideRow, (), (code, reason, name))

// ---- the sample bench and home collections ----

struct SampleRow {
  std::int64_t id = 0;
  std::string number;
  std::int64_t visitId = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string patientCode;
  // Empty for an unknown age; 0 is a real age, that of an infant.
  std::optional<std::int64_t> ageYears;
  std::string sex;
  std::string tube;
  std::string status;
  bool home = false;
  bool paid = false;
  std::optional<std::string> collectedAt;
  std::string collectedBy;
  // Empty for a tube drawn at home until the lab receives it, because newSample stores no
  // receiving time for it. A counter tube has it from the start.
  std::optional<std::string> receivedAt;
  std::string rejectReason;
};
BOOST_DESCRIBE_STRUCT(SampleRow, (),
                      (id, number, visitId, patientId, patientName, patientCode, ageYears, sex, tube, status, home,
                       paid, collectedAt, collectedBy, receivedAt, rejectReason))

struct SampleTestRow {
  std::int64_t sampleId = 0;
  std::int64_t orderId = 0;
  std::string name;
  // Samples::samples only compares this with "completed" to count the finished tests; it is not
  // passed on to the screens.
  std::string status;
};
BOOST_DESCRIBE_STRUCT(SampleTestRow, (), (sampleId, orderId, name, status))

// The tube of the kind last set aside for a visit.
struct SampleAgain {
  std::string number;
  std::string status;
  std::string rejectReason;
};
BOOST_DESCRIBE_STRUCT(SampleAgain, (), (number, status, rejectReason))

// One released test waiting to be drawn, with its visit's patient.
struct CollectRow {
  // One row per test, so the visit and patient columns repeat. ToCollect takes them from the first
  // row of a visit and uses only the order, description and tube of the later ones.
  std::int64_t visitId = 0;
  std::int64_t patientId = 0;
  std::string name;
  std::string code;
  std::string sex;
  std::optional<std::int64_t> ageYears;
  std::string token;
  std::optional<std::string> releasedAt;
  std::int64_t orderId = 0;
  std::string description;
  std::string tube;
};
BOOST_DESCRIBE_STRUCT(CollectRow, (),
                      (visitId, patientId, name, code, sex, ageYears, token, releasedAt, orderId, description, tube))

struct SampleToDraw {
  std::int64_t orderId = 0;
  std::string tube;
  // The same on all rows of one draw, since they are read for a single visit.
  std::int64_t patientId = 0;
};
BOOST_DESCRIBE_STRUCT(SampleToDraw, (), (orderId, tube, patientId))

struct HomeCollectionRow {
  std::int64_t id = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::optional<std::int64_t> ageYears;
  std::string sex;
  std::string phone;
  std::string day;
  std::string slot;
  std::string address;
  std::int64_t collectorId = 0;
  std::string collector;
  std::string note;
  std::string status;
  std::int64_t invoiceId = 0;
  std::string billStatus;
  // Whole paise, 100 to the rupee: 45000 is 450 rupees.
  std::int64_t totalPaise = 0;
  std::string paidMode;
  std::int64_t visitId = 0;
};
BOOST_DESCRIBE_STRUCT(HomeCollectionRow, (),
                      (id, patientId, patientName, ageYears, sex, phone, day, slot, address, collectorId, collector,
                       note, status, invoiceId, billStatus, totalPaise, paidMode, visitId))

struct HomeTubeRow {
  std::string tube;
  std::string number;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(HomeTubeRow, (), (tube, number, status))

struct HomeTestRow {
  std::string name;
  std::string status;
  // Kept apart from tube, which names a kind and does not by itself say that one was drawn.
  bool inTube = false;
  std::string tube;
};
BOOST_DESCRIBE_STRUCT(HomeTestRow, (), (name, status, inTube, tube))

struct HomeBill {
  std::int64_t visitId = 0;
  std::string billStatus;
};
BOOST_DESCRIBE_STRUCT(HomeBill, (), (visitId, billStatus))

// ---- report files ----

struct LabReportRow {
  std::string name;
  std::int64_t sizeBytes = 0;
  // Already a Time, unlike the text times above, so it needs no ParseSQLTime.
  Time attachedAt{};
  std::string byName;
  std::string why;
};
BOOST_DESCRIBE_STRUCT(LabReportRow, (), (name, sizeBytes, attachedAt, byName, why))

}  // namespace sv::service
