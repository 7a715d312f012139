/*
 * Carries what the wards' SQL returns to the code that works on it, as plain structs with defaults
 * and no behaviour. Each struct is followed by a Boost.Describe list naming its fields in declared
 * order, and reflection sees a field only through that list, so the two have to change together.
 * Optional fields keep a missing value apart from an empty one; plain ids, strings and flags start
 * at 0, empty and false and cannot show that difference. Times travel as strings and have to be
 * parsed before any arithmetic, while money has its own type, Paise.
 */
#pragma once
// The rows the wards' named statements read (queries.sql), where no record of the services has
// exactly their columns.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"
#include "domain/money.hpp"

namespace sv::service {

struct WardRow {
  std::int64_t id = 0;
  std::string name;
  std::string kind;
  std::string bedsFor;
  std::int64_t bedItemId = 0;
  std::int64_t nursingItemId = 0;
  // Bed and nursing each have an item and a rate of their own, so one can change without the
  // other. Amounts are in paise: 150000 is 1,500 rupees.
  Paise bedRatePaise;
  Paise nursingRatePaise;
  bool intensiveCare = false;
  Paise depositPaise;
  // Not optional, so a ward with nobody in charge has only 0 and an empty name to show it.
  std::int64_t inChargeId = 0;
  std::string inCharge;
};
BOOST_DESCRIBE_STRUCT(WardRow, (),
                      (id, name, kind, bedsFor, bedItemId, nursingItemId, bedRatePaise, nursingRatePaise,
                       intensiveCare, depositPaise, inChargeId, inCharge))

struct BedRow {
  std::int64_t id = 0;
  std::int64_t wardId = 0;
  std::string label;
  std::string outReason;
  std::string outUntil;
};
BOOST_DESCRIBE_STRUCT(BedRow, (), (id, wardId, label, outReason, outUntil))

struct StoredBed {
  std::int64_t id = 0;
  std::string label;
  bool used = false;  // named by a stay, a stay's bed history or a bed request
};
BOOST_DESCRIBE_STRUCT(StoredBed, (), (id, label, used))

// What a bed's state follows from.
struct BedFacts {
  std::string outReason;
  std::string outUntil;
  // The three flags are independent and more than one can be true, as with an occupied bed in a
  // closed ward. The row sets no precedence between them; the code that reads it has to.
  bool cleaning = false;
  bool wardClosed = false;
  bool occupied = false;
};
BOOST_DESCRIBE_STRUCT(BedFacts, (), (outReason, outUntil, cleaning, wardClosed, occupied))

struct StayRow {
  // Both ids are the same integer type, so the compiler does not catch one passed in place of the
  // other.
  std::int64_t admissionId = 0;
  std::int64_t visitId = 0;
};
BOOST_DESCRIBE_STRUCT(StayRow, (), (admissionId, visitId))

struct StayHeadRow {
  std::int64_t patientId = 0;
  std::int64_t visitId = 0;
  std::string number;
  // False by default, so a row that was never filled reads as a stay that is not open.
  bool open = false;
};
BOOST_DESCRIBE_STRUCT(StayHeadRow, (), (patientId, visitId, number, open))

struct OpenStayRow {
  std::int64_t admissionId = 0;
  std::string number;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string bed;
  std::string allergies;
};
BOOST_DESCRIBE_STRUCT(OpenStayRow, (), (admissionId, number, patientId, patientName, bed, allergies))

struct BedRequestRow {
  std::int64_t id = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string patientCode;
  // Optional because 0 is a real age, that of a baby under one; an unknown age must not look like
  // it.
  std::optional<std::int64_t> ageYears;
  std::string sex;
  std::string fromKind;
  std::int64_t fromVisitId = 0;
  std::string fromLabel;
  std::int64_t doctorId = 0;
  std::string doctor;
  std::int64_t wardId = 0;
  std::string ward;
  std::string reason;
  std::string plannedFor;
  // Starts at 0 with an empty label beside it, so test the id before treating the request as
  // holding a bed.
  std::int64_t heldBedId = 0;
  std::string heldBed;
  bool isMlc = false;
  std::string createdAt;
};
BOOST_DESCRIBE_STRUCT(BedRequestRow, (),
                      (id, patientId, patientName, patientCode, ageYears, sex, fromKind, fromVisitId, fromLabel,
                       doctorId, doctor, wardId, ward, reason, plannedFor, heldBedId, heldBed, isMlc, createdAt))

// The open ward of the bed being taken, held for the admission.
struct AdmitWardRow {
  std::int64_t id = 0;
  std::string name;
  std::string bedsFor;
  Paise depositPaise;
  // The bed's label; the id and name above are the ward's.
  std::string label;
};
BOOST_DESCRIBE_STRUCT(AdmitWardRow, (), (id, name, bedsFor, depositPaise, label))

struct BedWardRow {
  std::string name;
  std::string bedsFor;
};
BOOST_DESCRIBE_STRUCT(BedWardRow, (), (name, bedsFor))

// The medico-legal facts of a casualty case, carried onto its admission.
struct MlcRow {
  bool isMlc = false;
  std::string mlcNumber;
  std::string policeStation;
  // No value means that no time of intimation is recorded, which an empty string would leave
  // unclear.
  std::optional<std::string> mlcIntimatedAt;
};
BOOST_DESCRIBE_STRUCT(MlcRow, (), (isMlc, mlcNumber, policeStation, mlcIntimatedAt))

struct StayViewRow {
  std::int64_t id = 0;
  std::int64_t visitId = 0;
  std::string number;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string patientCode;
  std::optional<std::int64_t> ageYears;
  std::string sex;
  std::string phone;
  std::string address;
  std::string allergies;
  std::int64_t bedId = 0;
  std::string bed;
  std::string ward;
  std::int64_t consultantId = 0;
  std::string consultant;
  std::string fromKind;
  std::string fromLabel;
  std::string reason;
  std::int64_t payerId = 0;
  std::string payerRef;
  std::string attendantName;
  std::string attendantRelation;
  std::string attendantPhone;
  bool isMlc = false;
  std::string mlcNumber;
  std::string policeStation;
  std::string admittedAt;
  std::string admittedBy;
  std::optional<std::string> fitAt;
  std::string fitBy;
  std::optional<std::string> policeToldAt;
  // Discharge, cancellation and settlement each have their own optional time, so the row can hold
  // a stay that is discharged but not yet settled. The kind, note and reason strings say something
  // only beside the time they belong to.
  std::optional<std::string> dischargedAt;
  std::string dischargeKind;
  std::string dischargeNote;
  std::optional<std::string> cancelledAt;
  std::string cancelReason;
  std::optional<std::string> settledAt;
  // The amount, its reason and the name beside it describe one decision and should be read
  // together.
  Paise duesPaise;
  std::string duesReason;
  std::string duesBy;
  Paise estimatePaise;
  std::string estimateNote;
};
BOOST_DESCRIBE_STRUCT(StayViewRow, (),
                      (id, visitId, number, patientId, patientName, patientCode, ageYears, sex, phone, address,
                       allergies, bedId, bed, ward, consultantId, consultant, fromKind, fromLabel, reason, payerId,
                       payerRef, attendantName, attendantRelation, attendantPhone, isMlc, mlcNumber, policeStation,
                       admittedAt, admittedBy, fitAt, fitBy, policeToldAt, dischargedAt, dischargeKind,
                       dischargeNote, cancelledAt, cancelReason, settledAt, duesPaise, duesReason, duesBy,
                       estimatePaise, estimateNote))

struct StayEventRow {
  std::string at;
  // A name and not a staff id, so an event can be shown from this row but not traced back to a
  // staff record.
  std::string byName;
  std::string kind;
  std::string text;
};
BOOST_DESCRIBE_STRUCT(StayEventRow, (), (at, byName, kind, text))

struct WardRates {
  Paise bedRatePaise;
  Paise nursingRatePaise;
};
BOOST_DESCRIBE_STRUCT(WardRates, (), (bedRatePaise, nursingRatePaise))

// A bed waiting to be cleaned, as MarkClean reads it.
struct BedCleaningRow {
  std::string cleaningSince;
  // Without a value the bed is still waiting for someone to begin; cleaningSince is plain because
  // a bed read here is already in need of cleaning.
  std::optional<std::string> cleaningStartedAt;
  std::optional<std::int64_t> cleaningBy;
};
BOOST_DESCRIBE_STRUCT(BedCleaningRow, (), (cleaningSince, cleaningStartedAt, cleaningBy))

// A bed in the cleaning cycle, for the housekeeping board.
struct CycleRow {
  std::int64_t id = 0;
  std::string cleaningSince;
  std::optional<std::string> startedAt;
  std::string byName;
};
BOOST_DESCRIBE_STRUCT(CycleRow, (), (id, cleaningSince, startedAt, byName))

// A bed made ready, with its turnaround.
struct MadeRow {
  std::string label;
  // The turnaround is not stored but follows from the two times: left at 10:00 and ready at 10:45
  // is 45 minutes.
  std::string leftAt;
  std::string readyAt;
  std::string byName;
};
BOOST_DESCRIBE_STRUCT(MadeRow, (), (label, leftAt, readyAt, byName))

struct OccupiedRow {
  std::int64_t bedId = 0;
  // The stay's id, next to the bed's own in bedId; mixing them up compiles without a warning.
  std::int64_t id = 0;
  std::string number;
  std::int64_t patientId = 0;
  std::string patient;
  std::int64_t consultantId = 0;
  std::string consultant;
  bool isMlc = false;
  std::optional<std::string> fitAt;
  std::string admittedAt;
};
BOOST_DESCRIBE_STRUCT(OccupiedRow, (),
                      (bedId, id, number, patientId, patient, consultantId, consultant, isMlc, fitAt, admittedAt))

struct RegisterReadRow {
  std::int64_t id = 0;
  std::string number;
  std::string admittedAt;
  std::string patientCode;
  std::string patient;
  std::optional<std::int64_t> ageYears;
  std::string sex;
  std::string address;
  std::string under;
  std::string fromKind;
  std::string token;
  bool isMlc = false;
  std::string mlcNumber;
  // Optional here, unlike in EndedRow, because the register also lists stays that have not ended.
  std::optional<std::string> dischargedAt;
  std::string dischargeKind;
  std::optional<std::string> cancelledAt;
  std::string bed;
};
BOOST_DESCRIBE_STRUCT(RegisterReadRow, (),
                      (id, number, admittedAt, patientCode, patient, ageYears, sex, address, under, fromKind, token,
                       isMlc, mlcNumber, dischargedAt, dischargeKind, cancelledAt, bed))

struct CensusSums {
  // Occupancy follows from the pair: 18 in beds out of 24 is 75 per cent. Both start at 0, so
  // check beds before dividing by it.
  std::int64_t inBeds = 0;
  std::int64_t beds = 0;
};
BOOST_DESCRIBE_STRUCT(CensusSums, (), (inBeds, beds))

struct EndedRow {
  std::string admittedAt;
  // Plain and not optional because the row is for stays that have ended; the length of a stay is
  // the span from admittedAt to this.
  std::string dischargedAt;
  std::string dischargeKind;
};
BOOST_DESCRIBE_STRUCT(EndedRow, (), (admittedAt, dischargedAt, dischargeKind))

}  // namespace sv::service
