#pragma once
// The rows radiology's statements read (queries.sql) before they become the records the screens
// get: stored times still as times, names not yet put together.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"
#include "core/time.hpp"

namespace sv::service {

struct RadiologyRateItem {
  std::string modality;
  std::string reportedBy;
};
BOOST_DESCRIBE_STRUCT(RadiologyRateItem, (), (modality, reportedBy))

struct ReportedStudyRow {
  std::int64_t id = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string phone;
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
  std::optional<std::int64_t> ageYears;
  std::string token;
  std::optional<std::int64_t> rateItemId;
  std::string modality;
  std::string description;
  std::string orderedBy;
  std::optional<std::int64_t> orderedById;
  std::string reporting;
  std::string status;
  std::string pregnant;
  std::string takenBy;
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
BOOST_DESCRIBE_STRUCT(StudyRow, (),
                      (id, visitId, patientId, patientName, patientCode, sex, ageYears, token, rateItemId, modality,
                       description, orderedBy, orderedById, reporting, status, pregnant, takenBy, takenAt, clinical,
                       findings, impression, number, reportedBy, reportedById, reportedAt, releasedAt, formF))

struct StudyFileRow {
  std::string name;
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

}  // namespace sv::service
