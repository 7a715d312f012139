#pragma once
// What the API shows of bed requests and stays, and the bodies that ask for a bed and admit.
// Times are RFC 3339 in local time; a stored time that cannot be read leaves its key empty.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "domain/money.hpp"
#include "modules/documents/branding.hpp"
#include "modules/wards/inpatient.hpp"
#include "modules/wards/wards.hpp"

namespace sv::service {

// A bed request as the ward sees it.
struct BedRequest {
  std::int64_t id = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string patientCode;
  std::string ageSex;
  std::string sex;
  std::string fromKind;
  Optional<std::int64_t> fromVisitId;
  Omit<std::string> fromLabel;
  Optional<std::int64_t> doctorId;
  Omit<std::string> doctor;
  Optional<std::int64_t> wardId;
  Omit<std::string> ward;
  std::string reason;
  Omit<std::string> plannedFor;
  Optional<std::int64_t> heldBedId;
  Omit<std::string> heldBed;
  Optional<bool> isMlc;
  Optional<bool> overdue;
  std::string at;
};
BOOST_DESCRIBE_STRUCT(BedRequest, (),
                      (id, patientId, patientName, patientCode, ageSex, sex, fromKind, fromVisitId, fromLabel,
                       doctorId, doctor, wardId, ward, reason, plannedFor, heldBedId, heldBed, isMlc, overdue, at))

struct Attendant {
  std::string name;
  std::string relation;
  std::string phone;
};
BOOST_DESCRIBE_STRUCT(Attendant, (), (name, relation, phone))

struct AdmitInput {
  std::int64_t requestId = 0;
  std::int64_t patientId = 0;
  std::int64_t consultantId = 0;
  std::string reason;
  std::int64_t bedId = 0;
  std::int64_t payerId = 0;
  std::string payerRef;
  Attendant attendant;
  std::int64_t packageId = 0;
  Paise estimatePaise;
  std::string estimateNote;
  bool confirm = false;
};
BOOST_DESCRIBE_STRUCT(AdmitInput, (),
                      (requestId, patientId, consultantId, reason, bedId, payerId, payerRef, attendant, packageId,
                       estimatePaise, estimateNote, confirm))

// The bodies of the actions on a stay.
struct MoveInput {
  std::int64_t bedId = 0;
  std::string at;
  std::string why;
};
BOOST_DESCRIBE_STRUCT(MoveInput, (), (bedId, at, why))

struct DoctorInput {
  std::int64_t doctorId = 0;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(DoctorInput, (), (doctorId, note))

struct NoteInput {
  std::string note;
};
BOOST_DESCRIBE_STRUCT(NoteInput, (), (note))

struct NoInput {};
BOOST_DESCRIBE_STRUCT(NoInput, (), ())

struct DischargeInput {
  std::string kind;
  std::string at;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(DischargeInput, (), (kind, at, note))

// One item of the discharge checklist; a fact is shown for information and never stops a patient
// leaving.
struct Check {
  std::string item;
  Omit<std::string> detail;
  bool done = false;
  Optional<bool> fact;
};
BOOST_DESCRIBE_STRUCT(Check, (), (item, detail, done, fact))

struct StayBillState {
  bool settled = false;
  Paise duesPaise;
  Omit<std::string> duesReason;
  Omit<std::string> duesBy;
  Paise owedPaise;
  Paise heldPaise;
};
BOOST_DESCRIBE_STRUCT(StayBillState, (), (settled, duesPaise, duesReason, duesBy, owedPaise, heldPaise))

struct StayPackage {
  std::int64_t id = 0;
  std::string name;
  Paise pricePaise;
  std::int64_t includedDays = 0;
};
BOOST_DESCRIBE_STRUCT(StayPackage, (), (id, name, pricePaise, includedDays))

struct StayEvent {
  std::string at;
  std::string by;
  std::string kind;
  std::string text;
};
BOOST_DESCRIBE_STRUCT(StayEvent, (), (at, by, kind, text))

struct StayOrder {
  std::int64_t id = 0;
  std::string description;
  std::string queue;
  std::string status;
  std::string orderedAt;
  std::string orderedBy;
};
BOOST_DESCRIBE_STRUCT(StayOrder, (), (id, description, queue, status, orderedAt, orderedBy))

// Everything known of one stay.
struct StayView {
  std::int64_t id = 0;
  std::int64_t visitId = 0;
  std::string number;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string patientCode;
  std::string ageSex;
  std::string phone;
  std::string address;
  std::string allergies;
  std::int64_t bedId = 0;
  std::string bed;
  std::string ward;
  std::int64_t consultantId = 0;
  std::string consultant;
  std::string fromKind;
  Omit<std::string> fromLabel;
  std::string reason;
  Omit<std::string> payer;
  Omit<std::string> payerRef;
  Attendant attendant;
  bool isMlc = false;
  Omit<std::string> mlcNumber;
  Omit<std::string> policeStation;
  std::string admittedAt;
  std::string admittedBy;
  std::int64_t day = 0;
  Omit<std::string> fitAt;
  Omit<std::string> fitBy;
  Omit<std::string> policeToldAt;
  Omit<std::string> dischargedAt;
  Omit<std::string> dischargeKind;
  Omit<std::string> dischargeNote;
  Omit<std::string> cancelledAt;
  Omit<std::string> cancelReason;
  std::vector<Check> checklist;
  Omit<std::string> summaryStatus;
  std::int64_t consentsOwed = 0;
  StayBillState bill;
  Paise estimatePaise;
  Omit<std::string> estimateNote;
  Optional<StayPackage> package;
  std::vector<StayEvent> events;
  std::vector<StayOrder> orders;
  // The stored times the documents print (not shown in the view).
  std::string admittedStored;
  std::string dischargedStored;
};
BOOST_DESCRIBE_STRUCT(StayView, (),
                      (id, visitId, number, patientId, patientName, patientCode, ageSex, phone, address, allergies,
                       bedId, bed, ward, consultantId, consultant, fromKind, fromLabel, reason, payer, payerRef,
                       attendant, isMlc, mlcNumber, policeStation, admittedAt, admittedBy, day, fitAt, fitBy,
                       policeToldAt, dischargedAt, dischargeKind, dischargeNote, cancelledAt, cancelReason,
                       checklist, summaryStatus, consentsOwed, bill, estimatePaise, estimateNote, package, events,
                       orders))

// The admission form's data, which the web client lays out on the letterhead.
struct AdmissionForm {
  StayView stay;
  Letterhead letterhead;
  std::string creditLine;
  WardSettings settings;
  Paise bedRatePaise;
  Paise nursingRatePaise;
  Optional<Consent> consent;
};
BOOST_DESCRIBE_STRUCT(AdmissionForm, (),
                      (stay, letterhead, creditLine, settings, bedRatePaise, nursingRatePaise, consent))

// A bed on the housekeeping board: "ready", "occupied", "out", "to_clean" or "being_cleaned".
struct HousekeepingBed {
  std::int64_t id = 0;
  std::string label;
  std::string state;
  Omit<std::string> since;
  Omit<std::string> by;
  Omit<std::string> outReason;
};
BOOST_DESCRIBE_STRUCT(HousekeepingBed, (), (id, label, state, since, by, outReason))

struct HousekeepingWard {
  std::string name;
  std::vector<HousekeepingBed> beds;
};
BOOST_DESCRIBE_STRUCT(HousekeepingWard, (), (name, beds))

// The beds of the open wards, and today's beds made ready with their turnaround.
struct HousekeepingBoard {
  std::vector<HousekeepingWard> wards;
  std::int64_t toClean = 0;
  std::int64_t doing = 0;
  std::int64_t made = 0;
  std::int64_t averageMins = 0;
  std::map<std::string, std::int64_t> byPerson;
  Omit<std::string> longest;
  std::int64_t longestMins = 0;
};
BOOST_DESCRIBE_STRUCT(HousekeepingBoard, (),
                      (wards, toClean, doing, made, averageMins, byPerson, longest, longestMins))

// The count of one midnight: the patients in a bed as the day began, and the house's beds.
struct Census {
  std::string day;  // YYYY-MM-DD
  std::int64_t inBeds = 0;
  std::int64_t beds = 0;
};
BOOST_DESCRIBE_STRUCT(Census, (), (day, inBeds, beds))

// Today's comings and goings by patient name; `held` is the board's to fill.
struct Today {
  std::vector<std::string> cameIn;
  std::vector<std::string> goingHome;
  std::vector<std::string> left;
  std::vector<std::string> held;
};
BOOST_DESCRIBE_STRUCT(Today, (), (cameIn, goingHome, left, held))

// A bed on the ward board; every key but the bed and its state only when it applies.
struct MapBed {
  std::int64_t id = 0;
  std::string label;
  std::string state;
  Optional<std::int64_t> admissionId;
  Omit<std::string> number;
  Optional<std::int64_t> patientId;
  Omit<std::string> patient;
  Optional<std::int64_t> consultantId;
  Omit<std::string> consultant;
  Optional<std::int64_t> day;
  Optional<bool> newToday;
  Optional<bool> isMlc;
  Optional<bool> fitToGo;
  Optional<News2> news2;
  Omit<std::string> cleaningSince;
  Omit<std::string> cleaningBy;
  Omit<std::string> outReason;
  Omit<std::string> outUntil;
  Optional<std::int64_t> requestId;
  Omit<std::string> heldFor;
  Omit<std::string> heldFrom;
};
BOOST_DESCRIBE_STRUCT(MapBed, (),
                      (id, label, state, admissionId, number, patientId, patient, consultantId, consultant, day,
                       newToday, isMlc, fitToGo, news2, cleaningSince, cleaningBy, outReason, outUntil, requestId,
                       heldFor, heldFrom))

struct MapWard {
  std::int64_t id = 0;
  std::string name;
  std::string kind;
  std::string bedsFor;
  Paise bedRatePaise;
  Paise nursingRatePaise;
  Paise depositPaise;
  std::vector<MapBed> beds;
  std::int64_t free = 0;
};
BOOST_DESCRIBE_STRUCT(MapWard, (), (id, name, kind, bedsFor, bedRatePaise, nursingRatePaise, depositPaise, beds, free))

// The house at a glance: every open ward's beds, who waits for one, today and last night.
struct WardView {
  std::vector<MapWard> wards;
  std::vector<BedRequest> waiting;
  Today today;
  Census lastNight;
};
BOOST_DESCRIBE_STRUCT(WardView, (), (wards, waiting, today, lastNight))

// A line of the month's admissions register.
struct RegisterRow {
  std::int64_t admissionId = 0;
  std::string number;
  std::string admitted;  // "3 Jan"
  std::string patientCode;
  std::string patient;
  std::string ageSex;
  std::string address;
  std::string under;
  std::string from;
  Omit<std::string> mlc;
  Omit<std::string> out;
  std::string how;
  Optional<bool> cancelled;
};
BOOST_DESCRIBE_STRUCT(RegisterRow, (),
                      (admissionId, number, admitted, patientCode, patient, ageSex, address, under, from, mlc, out,
                       how, cancelled))

// The month's book of stays, with its occupancy from the midnight counts and the stays that
// ended in it.
struct AdmissionsRegister {
  std::string month;  // YYYY-MM
  std::vector<RegisterRow> rows;
  std::int64_t occupancy = 0;  // whole percent
  double averageStay = 0;      // days, one decimal
  std::map<std::string, std::int64_t> left;
  std::int64_t inBeds = 0;
  std::int64_t cancelled = 0;

  // "3 admissions · 1 cancelled · occupancy 58% · average stay 1.7 days · 1 died"
  std::string summary() const;
};
BOOST_DESCRIBE_STRUCT(AdmissionsRegister, (), (month, rows, occupancy, averageStay, left, inBeds, cancelled))

// The discharge checklist of the stay for a way of leaving ("" for the stay view itself).
std::vector<Check> checklist(const StayView& s, std::string_view leaving);

}  // namespace sv::service
