/*
 * Plain carriers between the statements and the services: a row is filled through the described
 * list under its struct, and the service turns it into the record it hands out. Times travel as
 * stored text and are parsed by the reader, as the rounds do with theirs. An optional member keeps
 * a missing value apart from zero or empty text. A new column needs the statement, the struct and
 * the described list changed together.
 */
#pragma once
// The rows the inpatient records' named statements read (queries.sql), where no record of the
// service has exactly their columns. Each member is bound to the column of its name.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"

namespace sv::service {

struct StayHeadingRow {
  std::string number;
  std::string patientName;
  std::string patientCode;
  // Optional, so that an age not on record is not taken for a newborn's 0.
  std::optional<std::int64_t> ageYears;
  std::string sex;
  std::string bedLabel;
  std::string wardName;
  std::string consultant;
  std::string admittedAt;
  std::string fromKind;
};
// A member left out of this list is not described, and so cannot be bound to its column.
BOOST_DESCRIBE_STRUCT(StayHeadingRow, (),
                      (number, patientName, patientCode, ageYears, sex, bedLabel, wardName, consultant, admittedAt,
                       fromKind))

struct MedStayRow {
  std::string admittedAt;
  // Starts false, so a stay counts as closed unless the statement says otherwise.
  bool open = false;
};
BOOST_DESCRIBE_STRUCT(MedStayRow, (), (admittedAt, open))

struct MedOrderRow {
  std::int64_t id = 0;
  std::int64_t medicineId = 0;
  std::string drug;
  std::string dose;
  std::string route;
  std::string kind;
  std::string times;
  std::string prnWhen;
  std::int64_t prnMaxPerDay = 0;
  std::string rate;
  std::string instructions;
  std::string startsAt;
  std::int64_t days = 0;
  std::string orderedBy;
  std::string orderedAt;
  std::int64_t replacesId = 0;
  // No value while the order has not been stopped; the name and the reason below matter only once
  // there is a time.
  std::optional<std::string> stoppedAt;
  std::string stoppedBy;
  std::string stopReason;
};
BOOST_DESCRIBE_STRUCT(MedOrderRow, (),
                      (id, medicineId, drug, dose, route, kind, times, prnWhen, prnMaxPerDay, rate, instructions,
                       startsAt, days, orderedBy, orderedAt, replacesId, stoppedAt, stoppedBy, stopReason))

struct MarkedDoseRow {
  std::int64_t id = 0;
  std::int64_t orderId = 0;
  // Optional, unlike `at`: a dose can be marked without having had a due time.
  std::optional<std::string> dueAt;
  std::string status;
  std::string at;
  std::string note;
  std::string byName;
};
BOOST_DESCRIBE_STRUCT(MarkedDoseRow, (), (id, orderId, dueAt, status, at, note, byName))

struct DueStayRow {
  std::int64_t id = 0;
  std::string bed;
  std::string patient;
};
BOOST_DESCRIBE_STRUCT(DueStayRow, (), (id, bed, patient))

struct TreatmentRow {
  std::string drug;
  std::string dose;
  std::string route;
  std::string kind;
  std::string times;
  std::string prnWhen;
  std::int64_t given = 0;
};
BOOST_DESCRIBE_STRUCT(TreatmentRow, (), (drug, dose, route, kind, times, prnWhen, given))

struct ChartStayRow {
  std::int64_t visitId = 0;
  std::int64_t patientId = 0;
  std::int64_t fromVisitId = 0;
  std::string admittedAt;
  // 0 leaves the interval to the score; a round can set a fixed one of 1 to 24 hours.
  std::int64_t vitalsEveryHours = 0;
  std::optional<std::string> dischargedAt;
  bool open = false;
};
BOOST_DESCRIBE_STRUCT(ChartStayRow, (),
                      (visitId, patientId, fromVisitId, admittedAt, vitalsEveryHours, dischargedAt, open))

struct ChartVitalsRow {
  std::int64_t id = 0;
  std::string recordedAt;
  // The measures are optional one by one, since a set may be taken in part. Reading a missing one
  // as 0 would make it a measured value, and a low one.
  std::optional<std::int64_t> bpSystolic;
  std::optional<std::int64_t> bpDiastolic;
  std::optional<std::int64_t> pulse;
  // Fahrenheit, as ScoreNews2 takes it and turns it to Celsius itself: 100.4 becomes 38.0, which
  // scores 0.
  std::optional<double> tempF;
  std::optional<std::int64_t> spo2;
  std::optional<std::int64_t> respRate;
  std::optional<std::string> avpu;
  // A number with three states: null when nothing was noted, zero for no, anything else for yes.
  std::optional<std::int64_t> onOxygen;
  std::optional<std::int64_t> pain;
  std::string byName;
  std::string visitKind;
};
BOOST_DESCRIBE_STRUCT(ChartVitalsRow, (),
                      (id, recordedAt, bpSystolic, bpDiastolic, pulse, tempF, spo2, respRate, avpu, onOxygen, pain,
                       byName, visitKind))

struct IOEntryRow {
  std::int64_t id = 0;
  std::string at;
  std::string direction;
  std::string route;
  std::int64_t ml = 0;
  std::string note;
  std::string byName;
  // The reason and the name come with the entry, so a struck one can still be shown with why it
  // was struck.
  std::string struckWhy;
  std::string struckByName;
};
BOOST_DESCRIBE_STRUCT(IOEntryRow, (), (id, at, direction, route, ml, note, byName, struckWhy, struckByName))

struct NoteRow {
  std::int64_t id = 0;
  std::string writtenAt;
  std::string shift;
  std::string text;
  // A correction is a note of its own pointing at the one it corrects, whose text stays as
  // written; 0 points at none.
  std::int64_t correctsId = 0;
  std::string byName;
};
BOOST_DESCRIBE_STRUCT(NoteRow, (), (id, writtenAt, shift, text, correctsId, byName))

struct LatestVitalsRow {
  // The stay the set belongs to; the members below are the seven inputs of ScoreNews2. A null must
  // be passed on as missing, so that the set counts as incomplete, and onOxygen has to be turned
  // into the bool the score takes.
  std::int64_t admissionId = 0;
  std::optional<std::int64_t> respRate;
  std::optional<std::int64_t> spo2;
  std::optional<std::int64_t> onOxygen;
  std::optional<std::int64_t> bpSystolic;
  std::optional<std::int64_t> pulse;
  std::optional<std::string> avpu;
  std::optional<double> tempF;
};
BOOST_DESCRIBE_STRUCT(LatestVitalsRow, (), (admissionId, respRate, spo2, onOxygen, bpSystolic, pulse, avpu, tempF))

struct AlertKeyRow {
  std::int64_t id = 0;
  std::string priority;
  std::string title;
  std::string detail;
  bool cleared = false;
};
BOOST_DESCRIBE_STRUCT(AlertKeyRow, (), (id, priority, title, detail, cleared))

struct AlertOpenRow {
  std::int64_t id = 0;
  std::int64_t admissionId = 0;
  std::string sourceKey;
};
BOOST_DESCRIBE_STRUCT(AlertOpenRow, (), (id, admissionId, sourceKey))

struct AlertEscalationRow {
  std::int64_t id = 0;
  // Ids of members, both of them, where the heading and consent rows hold the consultant's name as
  // text.
  std::int64_t consultant = 0;
  std::int64_t inCharge = 0;
};
BOOST_DESCRIBE_STRUCT(AlertEscalationRow, (), (id, consultant, inCharge))

struct AlertListRow {
  std::int64_t id = 0;
  std::int64_t admissionId = 0;
  std::string bed;
  std::string patient;
  std::string kind;
  std::string priority;
  std::string title;
  std::string detail;
  std::string raisedAt;
  std::string acknowledgedBy;
  // Independent of escalatedAt: an alert may have either time, both or neither.
  std::optional<std::string> acknowledgedAt;
  std::string actionNote;
  std::optional<std::string> escalatedAt;
  std::string escalatedTo;
  bool cleared = false;
};
BOOST_DESCRIBE_STRUCT(AlertListRow, (),
                      (id, admissionId, bed, patient, kind, priority, title, detail, raisedAt, acknowledgedBy,
                       acknowledgedAt, actionNote, escalatedAt, escalatedTo, cleared))

struct AlertAckRow {
  bool acknowledged = false;
  std::string actionNote;
  std::string escalatedTo;
  bool cleared = false;
};
BOOST_DESCRIBE_STRUCT(AlertAckRow, (), (acknowledged, actionNote, escalatedTo, cleared))

struct RoundRow {
  std::int64_t id = 0;
  std::string kind;
  std::string findings;
  std::string plan;
  // One order a line, joined by Rounds::Save and split again by Rounds::List.
  std::string ordersText;
  std::string doctor;
  std::string writtenAt;
};
BOOST_DESCRIBE_STRUCT(RoundRow, (), (id, kind, findings, plan, ordersText, doctor, writtenAt))

struct ConsentRow {
  std::int64_t id = 0;
  std::string kind;
  std::string details;
  std::int64_t doctorId = 0;
  std::string doctor;
  std::string language;
  std::string body;
  std::string bodyLocal;
  std::string signer;
  std::string signerName;
  std::string signerRelation;
  std::string status;
  std::string createdBy;
  std::string createdAt;
  // Optional because a consent exists before it is printed; createdAt has no such state.
  std::optional<std::string> printedAt;
  std::string signedOn;
  std::string witness;
  std::string recordedBy;
  std::string originalName;
  std::string voidReason;
  std::string voidedBy;
};
BOOST_DESCRIBE_STRUCT(ConsentRow, (),
                      (id, kind, details, doctorId, doctor, language, body, bodyLocal, signer, signerName,
                       signerRelation, status, createdBy, createdAt, printedAt, signedOn, witness, recordedBy,
                       originalName, voidReason, voidedBy))

struct ConsentFactsRow {
  std::string patientName;
  std::optional<std::int64_t> ageYears;
  std::string sex;
  std::string language;
  std::string consultant;
  std::int64_t consultantId = 0;
  std::string attendantName;
  std::string attendantRelation;
  bool open = false;
};
BOOST_DESCRIBE_STRUCT(ConsentFactsRow, (),
                      (patientName, ageYears, sex, language, consultant, consultantId, attendantName,
                       attendantRelation, open))

struct ConsentDoctorRow {
  // With the three below, the same details of a doctor that the printed discharge summary carries.
  std::int64_t id = 0;
  std::string name;
  std::string qualifications;
  std::string councilRegNo;
};
BOOST_DESCRIBE_STRUCT(ConsentDoctorRow, (), (id, name, qualifications, councilRegNo))

}  // namespace sv::service
