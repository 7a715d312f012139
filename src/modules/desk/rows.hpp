#pragma once
// The rows the desk's named statements read, where they differ from the records it answers with.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"

namespace sv::service {

// A register row; the patient record is made from it.
struct RegisterPatientRow {
  std::int64_t id = 0;
  std::string code;
  std::string name;
  std::string phone;
  std::optional<std::int64_t> ageYears;
  std::string dateOfBirth;
  std::string sex;
  std::string bloodGroup;
  std::string address;
  std::string allergies;
  std::string conditions;
  std::string language;
  bool whatsappConsent = false;
  Time createdAt{};
  std::string cameThrough;
  std::string referrer;
  std::string aadhaarLast4;
  std::string abhaNumber;
  std::string abhaAddress;
  std::string abhaVerified;
};
BOOST_DESCRIBE_STRUCT(RegisterPatientRow, (),
                      (id, code, name, phone, ageYears, dateOfBirth, sex, bloodGroup, address, allergies, conditions,
                       language, whatsappConsent, createdAt, cameThrough, referrer, aadhaarLast4, abhaNumber,
                       abhaAddress, abhaVerified))

// A visit of the day's queue before its age, sex and arrival are put into words.
struct QueueVisitRow {
  std::int64_t visitId = 0;
  std::string token;
  std::string patientName;
  std::optional<std::int64_t> ageYears;
  std::string sex;
  std::string doctor;
  std::string kind;
  std::string status;
  Paise duePaise;
  bool hasVitals = false;
  std::string whereNow;
  std::string reason;
  Time arrivedAt{};
};
BOOST_DESCRIBE_STRUCT(QueueVisitRow, (),
                      (visitId, token, patientName, ageYears, sex, doctor, kind, status, duePaise, hasVitals, whereNow,
                       reason, arrivedAt))

// A visit as the token desk finds it.
struct VisitTokenRow {
  std::string kind;
  std::string tokenDate;
  std::optional<std::string> token;
};
BOOST_DESCRIBE_STRUCT(VisitTokenRow, (), (kind, tokenDate, token))

// The fee settings of a doctor.
struct QuoteDoctorFees {
  std::optional<std::int64_t> consultationItemId;
  std::optional<std::int64_t> reviewItemId;
  std::int64_t reviewDays = 0;
};
BOOST_DESCRIBE_STRUCT(QuoteDoctorFees, (), (consultationItemId, reviewItemId, reviewDays))

// A referrer already entered under the name and town the desk typed.
struct ReferrerMatch {
  std::int64_t id = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(ReferrerMatch, (), (id, name))

// A sum of money over some rows, how many rows, and the part paid in cash.
struct ShiftTotal {
  Paise totalPaise;
  std::int64_t count = 0;
  Paise cashPaise;
};
BOOST_DESCRIBE_STRUCT(ShiftTotal, (), (totalPaise, count, cashPaise))

// The day's visits and how many of them were given a token.
struct ShiftVisits {
  std::int64_t registered = 0;
  std::int64_t tokens = 0;
};
BOOST_DESCRIBE_STRUCT(ShiftVisits, (), (registered, tokens))

// What one payment mode took.
struct ShiftModeTotal {
  std::string mode;
  Paise totalPaise;
};
BOOST_DESCRIBE_STRUCT(ShiftModeTotal, (), (mode, totalPaise))

// A staff member who sees patients, with their booking settings.
struct AppointmentDoctorRow {
  std::int64_t id = 0;
  std::string name;
  std::string speciality;
  std::int64_t appointmentMinutes = 0;
  std::string booking;
  std::int64_t sessionLimit = 0;
  std::string room;
  bool ownFee = false;
};
BOOST_DESCRIBE_STRUCT(AppointmentDoctorRow, (),
                      (id, name, speciality, appointmentMinutes, booking, sessionLimit, room, ownFee))

// A walk-in visit's doctor and arrival.
struct WalkInVisitRow {
  std::int64_t doctorId = 0;
  Time arrivedAt{};
};
BOOST_DESCRIBE_STRUCT(WalkInVisitRow, (), (doctorId, arrivedAt))

// How a doctor takes bookings: minutes a slot, "slots" or "tokens", at most so many a session (0: no limit).
struct DoctorBookingRow {
  std::int64_t minutes = 0;
  std::string mode;
  std::int64_t sessionLimit = 0;
};
BOOST_DESCRIBE_STRUCT(DoctorBookingRow, (), (minutes, mode, sessionLimit))

struct BookablePackage {
  bool active = false;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(BookablePackage, (), (active, kind))

// A doctor's name and whether they are on leave that day.
struct DoctorAwayRow {
  std::string name;
  bool onLeave = false;
};
BOOST_DESCRIBE_STRUCT(DoctorAwayRow, (), (name, onLeave))

struct DoctorLeavePart {
  std::int64_t doctorId = 0;
  std::string part;
};
BOOST_DESCRIBE_STRUCT(DoctorLeavePart, (), (doctorId, part))

struct DoctorDelayRow {
  std::int64_t doctorId = 0;
  std::int64_t minutes = 0;
};
BOOST_DESCRIBE_STRUCT(DoctorDelayRow, (), (doctorId, minutes))

// A stretch of leave before its marking time is put into words.
struct DoctorLeaveRow {
  std::int64_t id = 0;
  std::int64_t doctorId = 0;
  std::string fromDay;
  std::string toDay;
  std::string part;
  std::string reason;
  std::string markedBy;
  Time createdAt{};
};
BOOST_DESCRIBE_STRUCT(DoctorLeaveRow, (), (id, doctorId, fromDay, toDay, part, reason, markedBy, createdAt))

// A session of a doctor's week with its weeks of the month as stored ("1,3").
struct TimetableSessionRow {
  std::int64_t doctorId = 0;
  std::int64_t weekday = 0;
  std::string starts;
  std::string ends;
  std::string weeks;
};
BOOST_DESCRIBE_STRUCT(TimetableSessionRow, (), (doctorId, weekday, starts, ends, weeks))

// A doctor's timetable settings.
struct TimetableDoctorRow {
  std::int64_t doctorId = 0;
  std::string doctorName;
  std::string speciality;
  std::string booking;
  std::int64_t slotMinutes = 0;
  std::int64_t sessionLimit = 0;
  std::string room;
  std::optional<std::int64_t> consultationItemId;
  std::optional<std::int64_t> reviewItemId;
  std::int64_t reviewDays = 0;
};
BOOST_DESCRIBE_STRUCT(TimetableDoctorRow, (),
                      (doctorId, doctorName, speciality, booking, slotMinutes, sessionLimit, room, consultationItemId,
                       reviewItemId, reviewDays))

struct TimetableFeeItem {
  bool active = false;
  std::string category;
};
BOOST_DESCRIBE_STRUCT(TimetableFeeItem, (), (active, category))

// The clinic's name and phone as messages give them.
struct MessageClinicContact {
  std::string name;
  std::string phone;
};
BOOST_DESCRIBE_STRUCT(MessageClinicContact, (), (name, phone))

struct StayTotalMessage {
  std::int64_t id = 0;
  std::string phone;
  std::string body;
};
BOOST_DESCRIBE_STRUCT(StayTotalMessage, (), (id, phone, body))

// A message of the outbox with its times as stored.
struct OutboxRow {
  std::int64_t id = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string kind;
  std::string phone;
  std::string body;
  std::string status;
  std::string dueAt;
  std::int64_t attempts = 0;
  std::string lastError;
  std::string openedBy;
  std::optional<std::string> doneAt;
};
BOOST_DESCRIBE_STRUCT(OutboxRow, (),
                      (id, patientId, patientName, kind, phone, body, status, dueAt, attempts, lastError, openedBy,
                       doneAt))

// Who a notice about an appointment goes to, and what it is about.
struct AppointmentNoticeRecipient {
  std::int64_t patientId = 0;
  std::string name;
  std::string phone;
  bool agreed = false;
  std::string doctor;
  std::string day;
  std::string slot;
};
BOOST_DESCRIBE_STRUCT(AppointmentNoticeRecipient, (), (patientId, name, phone, agreed, doctor, day, slot))

// A queued message whose time has come.
struct OutboxDueRow {
  std::int64_t id = 0;
  std::string kind;
  std::string phone;
  std::string params;
  std::int64_t attempts = 0;
  std::string createdAt;
};
BOOST_DESCRIBE_STRUCT(OutboxDueRow, (), (id, kind, phone, params, attempts, createdAt))

// A dose of a patient's card with its vaccine.
struct VaccineDoseRow {
  std::string vaccine;
  std::string givenOn;
  std::string givenBy;
  bool elsewhere = false;
  std::string place;
  std::string batch;
};
BOOST_DESCRIBE_STRUCT(VaccineDoseRow, (), (vaccine, givenOn, givenBy, elsewhere, place, batch))

// A booking of tomorrow to remind.
struct BookingReminderRow {
  std::int64_t ref = 0;
  std::int64_t patientId = 0;
  std::string name;
  std::string phone;
  bool agreed = false;
  std::string doctor;
  std::string day;
  std::string slot;
  std::string packageName;
  std::string instructions;
};
BOOST_DESCRIBE_STRUCT(BookingReminderRow, (),
                      (ref, patientId, name, phone, agreed, doctor, day, slot, packageName, instructions))

// A consultation whose review is due.
struct FollowUpReminderRow {
  std::int64_t ref = 0;
  std::int64_t patientId = 0;
  std::string name;
  std::string phone;
  bool agreed = false;
  std::string doctor;
  std::string reviewOn;
};
BOOST_DESCRIBE_STRUCT(FollowUpReminderRow, (), (ref, patientId, name, phone, agreed, doctor, reviewOn))

// A finished lab order to tell the patient about.
struct LabReportReminderRow {
  std::int64_t ref = 0;
  std::int64_t patientId = 0;
  std::string name;
  std::string phone;
  bool agreed = false;
  std::string test;
};
BOOST_DESCRIBE_STRUCT(LabReportReminderRow, (), (ref, patientId, name, phone, agreed, test))

// A patient young enough for the immunisation schedule.
struct ReminderChildRow {
  std::int64_t id = 0;
  std::string name;
  std::string phone;
  bool agreed = false;
  std::string born;
};
BOOST_DESCRIBE_STRUCT(ReminderChildRow, (), (id, name, phone, agreed, born))

// The report-ready message of a report.
struct ReportMessageRow {
  std::int64_t id = 0;
  std::string status;
  std::string phone;
  std::string body;
};
BOOST_DESCRIBE_STRUCT(ReportMessageRow, (), (id, status, phone, body))

}  // namespace sv::service
