/*
 * Gives radiology's queries a plain struct for each shape of result, from whole studies and Form F
 * papers to stored images, imaging devices and received files. The structs have no behaviour
 * beyond their defaults, and each is followed by a Boost.Describe list that lets generic code walk
 * its fields at compile time. A struct and its list have to change together. Where a value may be
 * absent and that must differ from zero, the field is optional; the remaining numbers, flags and
 * texts start at zero, false or empty.
 */
#pragma once
// The rows radiology's statements read (queries.sql) before they become the records the screens
// get: stored times still as times, names not yet put together.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.hpp"
#include "core/time.hpp"

namespace sv::service {

// A stored pregnancy answer that keeps a scan under the Form F rules.
bool possiblyPregnant(std::string_view answer);
// "5 Mar 2026, 2:07 PM"; empty for no time.
std::string longTime(const std::optional<Time>& t);

struct RadiologyRateItem {
  std::string modality;
  std::string reportedBy;
};
// The empty first list says there are no base classes. A field added to the struct but left out of
// the second list still compiles, yet code that walks the description never sees it.
BOOST_DESCRIBE_STRUCT(RadiologyRateItem, (), (modality, reportedBy))

struct ReportedStudyRow {
  std::int64_t id = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string phone;
  // Starts false, so a row in which it is never set reads as not agreed.
  bool agreed = false;
  std::string description;
};
BOOST_DESCRIBE_STRUCT(ReportedStudyRow, (), (id, patientId, patientName, phone, agreed, description))

struct StudyRow {
  std::int64_t id = 0;
  std::int64_t visitId = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string patientCode;
  std::string sex;
  // Optional because 0 is a real age: a baby under one year must not look like a patient whose age
  // is missing.
  std::optional<std::int64_t> ageYears;
  std::string token;
  std::optional<std::int64_t> rateItemId;
  std::string modality;
  std::string description;
  std::string orderedBy;
  // The id can be absent while orderedBy still holds a name, so test this field rather than
  // comparing an id with 0.
  std::optional<std::int64_t> orderedById;
  std::string reporting;
  std::string status;
  std::string pregnant;
  std::string takenBy;
  // This time, reportedAt and releasedAt are each optional on their own, so a row can hold a study
  // that is reported but not yet released.
  std::optional<Time> takenAt;
  std::string clinical;
  std::string findings;
  std::string impression;
  std::string number;
  std::string reportedBy;
  std::optional<std::int64_t> reportedById;
  std::optional<Time> reportedAt;
  std::optional<Time> releasedAt;
  std::string formF;
};
// The list follows the order of declaration. Keep it so when adding a field, since code that walks
// the description meets the fields in the order written here.
BOOST_DESCRIBE_STRUCT(StudyRow, (),
                      (id, visitId, patientId, patientName, patientCode, sex, ageYears, token, rateItemId, modality,
                       description, orderedBy, orderedById, reporting, status, pregnant, takenBy, takenAt, clinical,
                       findings, impression, number, reportedBy, reportedById, reportedAt, releasedAt, formF))

struct StudyFileRow {
  std::string name;
  // Not optional, unlike the other times in these rows, so it cannot say "no time"; the braces
  // give it a defined starting value.
  Time attachedAt{};
  std::string byName;
};
BOOST_DESCRIBE_STRUCT(StudyFileRow, (), (name, attachedAt, byName))

struct ConsultationNote {
  std::string complaint;
  std::string diagnosis;
};
BOOST_DESCRIBE_STRUCT(ConsultationNote, (), (complaint, diagnosis))

struct RadiologyStaffFlags {
  // Both flags start false, so a row that was never filled says no to both.
  bool reportsRadiology = false;
  bool pcpndtListed = false;
};
BOOST_DESCRIBE_STRUCT(RadiologyStaffFlags, (), (reportsRadiology, pcpndtListed))

struct RadiologyReporterRow {
  std::int64_t id = 0;
  std::string name;
  std::string qualifications;
  std::string councilRegNo;
};
BOOST_DESCRIBE_STRUCT(RadiologyReporterRow, (), (id, name, qualifications, councilRegNo))

struct FormFRow {
  std::int64_t id = 0;
  std::string number;
  std::string relativeName;
  std::string address;
  std::string mobile;
  std::string referredBy;
  std::string children;
  // Kept as text and not as a Time, so code that needs a date has to parse it and cope with text
  // that is not one.
  std::string lmp;
  std::string indication;
  std::optional<std::int64_t> sonologistId;
  std::string sonologist;
  std::optional<Time> createdAt;
};
BOOST_DESCRIBE_STRUCT(FormFRow, (),
                      (id, number, relativeName, address, mobile, referredBy, children, lmp, indication, sonologistId,
                       sonologist, createdAt))

struct FormFNoteRow {
  std::string note;
  std::string byName;
  std::optional<Time> createdAt;
};
BOOST_DESCRIBE_STRUCT(FormFNoteRow, (), (note, byName, createdAt))

struct FormFDraftRow {
  std::string relativeName;
  std::string address;
  std::string mobile;
  std::string referredBy;
  std::string children;
  std::string lmp;
  std::string indication;
  // Only the id is held here; FormFRow carries the sonologist's name beside it. A draft also has
  // no id or number of its own.
  std::optional<std::int64_t> sonologistId;
  std::string savedBy;
  std::optional<Time> savedAt;
};
BOOST_DESCRIBE_STRUCT(FormFDraftRow, (),
                      (relativeName, address, mobile, referredBy, children, lmp, indication, sonologistId, savedBy,
                       savedAt))

struct FormFPatient {
  std::string address;
  std::string phone;
  std::string referrer;  // a referring doctor's name only
  std::optional<std::int64_t> ageYears;
  std::optional<Time> takenAt;
};
BOOST_DESCRIBE_STRUCT(FormFPatient, (), (address, phone, referrer, ageYears, takenAt))

struct FormFFiledRow {
  // Text, where the other Form F rows hold their moments as optional times.
  std::string filedOn;
  std::string note;
  std::string filedBy;
};
BOOST_DESCRIBE_STRUCT(FormFFiledRow, (), (filedOn, note, filedBy))

// One stored DICOM object as the viewer's list and the study's ZIP read it.
struct StudyImageRow {
  std::int64_t id = 0;
  std::string originalName;
  // Sixty-four bits, because a 32-bit signed count would stop at 2,147,483,647 bytes, about 2 GB.
  std::int64_t sizeBytes = 0;
  std::string modality;
  std::string seriesDesc;
  std::string seriesUid;
  std::int64_t instanceNo = 0;
  std::string filePatient;
  std::string studyDate;
  std::string manufacturer;
  std::string model;
  std::int64_t rowsPx = 0;
  std::int64_t colsPx = 0;
  std::int64_t frames = 0;
  std::int64_t bits = 0;
  // A double because frame times are seldom whole: 30 frames a second is about 33.33 ms each,
  // which an integer would cut to 33.
  double frameTimeMs = 0;
  std::int64_t previews = 0;
  bool mismatchKept = false;
  bool mock = false;
  std::string addedBy;
  std::optional<Time> addedAt;
  std::string storedPath;
};
BOOST_DESCRIBE_STRUCT(StudyImageRow, (),
                      (id, originalName, sizeBytes, modality, seriesDesc, seriesUid, instanceNo, filePatient,
                       studyDate, manufacturer, model, rowsPx, colsPx, frames, bits, frameTimeMs, previews,
                       mismatchKept, mock, addedBy, addedAt, storedPath))

struct ImagePathRow {
  // The same path and name as in StudyImageRow, with the owning study's id, which that row does
  // not carry.
  std::string storedPath;
  std::string originalName;
  std::int64_t studyId = 0;
};
BOOST_DESCRIBE_STRUCT(ImagePathRow, (), (storedPath, originalName, studyId))

struct ImagingDeviceRow {
  std::int64_t id = 0;
  std::string name;
  std::string model;
  std::string kind;
  std::string aeTitle;
  bool mock = false;
  // Empty leaves room for a device that has not been seen yet.
  std::optional<Time> lastSeenAt;
  std::string lastPeer;
};
BOOST_DESCRIBE_STRUCT(ImagingDeviceRow, (), (id, name, model, kind, aeTitle, mock, lastSeenAt, lastPeer))

struct InboxRow {
  std::int64_t id = 0;
  std::string device;
  std::string accession;
  std::string filePatient;
  // Text, unlike the numeric patientId of StudyRow, so the two cannot be compared directly.
  std::string filePatientId;
  std::string modality;
  std::string seriesDesc;
  std::int64_t sizeBytes = 0;
  std::string why;
  std::optional<Time> receivedAt;
  std::string storedPath;
  bool mock = false;
};
BOOST_DESCRIBE_STRUCT(InboxRow, (),
                      (id, device, accession, filePatient, filePatientId, modality, seriesDesc, sizeBytes, why,
                       receivedAt, storedPath, mock))

struct WorklistEntryRow {
  // These six fields bear the same names as in StudyRow; the rest of the study is left out.
  std::int64_t id = 0;
  std::string patientName;
  std::string patientCode;
  std::string sex;
  std::string description;
  std::string orderedBy;
};
BOOST_DESCRIBE_STRUCT(WorklistEntryRow, (), (id, patientName, patientCode, sex, description, orderedBy))

}  // namespace sv::service
