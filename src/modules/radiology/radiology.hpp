#pragma once
// Radiology: the X-ray and ultrasound studies of the clinic's own machines. A study is born with
// its bill line, waits unseen until the bill is paid, then stands on the worklist, is taken into
// the room under the pregnancy rules of the PC&PNDT Act, and ends read by its ordering doctor
// ("done") or reported and signed by a radiologist ("reported"). Every step is one conditional
// update that repeats the status it expects, so two desks racing on one study do the work once.
//
// It is billing's studies (queued, released, cancelled and reported inside billing's
// transactions) and the report viewer's studies.

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/records.hpp"
#include "modules/billing/billing.hpp"
#include "modules/documents/branding.hpp"
#include "modules/documents/templates.hpp"  // ErrTemplateNameTaken
#include "modules/documents/uploads.hpp"
#include "modules/records/viewer.hpp"

namespace sv {
class Ctx;
struct Staff;
namespace store {
class DB;
}
namespace realtime {
class Hub;
}
}  // namespace sv

namespace sv::service {

inline const ErrorKind ErrAskPregnancy{"ask first: could she be pregnant?"};
inline const ErrorKind ErrScanByReporter{"an ultrasound is done by a doctor who reports scans"};
inline const ErrorKind ErrNotPCPNDTListed{
    "only a doctor listed on the centre's PCPNDT registration may scan a pregnant woman"};
inline const ErrorKind ErrFormFMissing{"Form F must be complete before this scan starts"};
inline const ErrorKind ErrAskOrderingDoctor{"she may be pregnant: ask the ordering doctor before taking the X-ray"};
inline const ErrorKind ErrNotReporter{"reports are written by a doctor who reports X-rays and scans"};
inline const ErrorKind ErrReportSigned{"that report is signed and released; it is not edited"};
inline const ErrorKind ErrReportIncomplete{"a signed report has findings and an impression"};
inline const ErrorKind ErrTemplateIncomplete{
    "a template needs a name, X-ray or ultrasound, and its findings or its impression"};

struct StudyFile {
  std::int64_t number = 0;  // 1, 2, ... in the order they were attached
  std::string name;
  std::string when;  // "5 Mar, 2:07 PM"
  std::string by;
};
BOOST_DESCRIBE_STRUCT(StudyFile, (), (number, name, when, by))

struct Study {
  std::int64_t id = 0;
  std::int64_t visitId = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string patientCode;
  std::string ageSex;
  std::string token;
  std::string modality;  // "xray" or "usg"
  std::string description;
  std::string orderedBy;
  std::int64_t orderedById = 0;
  std::string reporting;  // "radiologist" or "ordering"
  std::string status;
  std::string pregnant;  // "", "no", "yes" or "unsure"
  bool asksPregnancy = false;
  std::string takenBy;
  std::string takenAt;  // "5 Mar, 2:07 PM"
  std::string clinical;
  std::string findings;
  std::string impression;
  std::string number;
  std::string accession;  // "RAD-<id>"
  std::string reportedBy;
  std::int64_t reportedById = 0;
  std::string reportedAt;  // "5 Mar 2026, 2:07 PM"
  std::int64_t waitingMinutes = 0;
  std::vector<StudyFile> files;
  Omit<std::string> formF;
  bool needsFormF = false;
};
BOOST_DESCRIBE_STRUCT(Study, (),
                      (id, visitId, patientId, patientName, patientCode, ageSex, token, modality, description,
                       orderedBy, orderedById, reporting, status, pregnant, asksPregnancy, takenBy, takenAt,
                       clinical, findings, impression, number, accession, reportedBy, reportedById, reportedAt,
                       waitingMinutes, files, formF, needsFormF))

struct TakeInRequest {
  std::string pregnant;
  bool doctorAgreed = false;
};
BOOST_DESCRIBE_STRUCT(TakeInRequest, (), (pregnant, doctorAgreed))

struct ReportRequest {
  std::string clinical;
  std::string findings;
  std::string impression;
  bool sign = false;
};
BOOST_DESCRIBE_STRUCT(ReportRequest, (), (clinical, findings, impression, sign))

struct RadiologyTemplate {
  std::int64_t id = 0;  // 0 in a request: a new template
  std::string modality;
  std::string name;
  std::string findings;
  std::string impression;
  bool starred = false;
};
BOOST_DESCRIBE_STRUCT(RadiologyTemplate, (), (id, modality, name, findings, impression, starred))

// The data of one signed report, for the web client to lay out.
struct RadiologyReportDoc {
  Study study;
  Letterhead letterhead;
  std::string creditLine;
  Staff doctor;  // only id, name, qualifications and council number are filled
  Optional<std::int64_t> signatureAssetId;
  std::string centreRegistration;  // an ultrasound's only
};
BOOST_DESCRIBE_STRUCT(RadiologyReportDoc, (),
                      (study, letterhead, creditLine, doctor, signatureAssetId, centreRegistration))

// A doctor listed on the centre's PCPNDT registration.
struct Sonologist {
  std::int64_t id = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Sonologist, (), (id, name))

// Whether the take-in asks if she could be pregnant: a woman (the sex in any letter case) of
// unknown age or from 12 to 50.
bool asksPregnancy(std::string_view sex, std::optional<std::int64_t> ageYears);

// What a staff member may do in radiology; both false when the row cannot be read.
struct RadiologyStaff {
  bool reportsRadiology = false;
  bool pcpndtListed = false;
};

class Radiology final : public Studies {
 public:
  Radiology(store::DB& db, realtime::Hub& hub, std::string dir, const Branding& branding, const Clock& clock);

  Radiology& WithLogger(Logger log) {
    log_ = std::move(log);
    return *this;
  }

  // Billing's side, inside billing's transactions.
  void queue(const Ctx& ctx, store::On on, std::int64_t visitId, std::int64_t lineId, const Work& work,
             std::int64_t staffId) const override;
  std::int64_t release(const Ctx& ctx, store::On on, std::int64_t invoiceId, Time now) const override;
  StudyProgress packageProgress(const Ctx& ctx, store::On on, std::int64_t visitId) const override;
  std::optional<std::string> lineStatus(const Ctx& ctx, store::On on, std::int64_t lineId) const override;
  std::int64_t cancelWaiting(const Ctx& ctx, store::On on, std::int64_t lineId) const override;
  std::vector<ReportedStudy> reportedSince(const Ctx& ctx, store::On on, Time since) const override;
  std::optional<ReportedStudy> reported(const Ctx& ctx, store::On on, std::int64_t id) const override;

  // The studies waiting, in the room or to report, and those finished today.
  std::vector<service::Study> Worklist(const Ctx& ctx) const;
  // One study with its files and clinical note; ErrNotFound when there is none.
  service::Study Study(const Ctx& ctx, std::int64_t id) const;
  service::Study TakeIn(const Ctx& ctx, std::int64_t id, std::string_view pregnant, bool doctorAgreed,
                        const Staff& by) const;
  service::Study Taken(const Ctx& ctx, std::int64_t id) const;
  void AttachImage(const Ctx& ctx, std::int64_t id, std::string_view fileName, std::istream& content,
                   const Staff& by) const;
  // The study's n-th plain file (n below 1 is the first); ErrNotFound when there is none.
  Opened OpenImage(const Ctx& ctx, std::int64_t id, std::int64_t n) const;
  // The patient's newest earlier finished study of the same rate item, or of the same modality
  // and description.
  std::optional<std::int64_t> PreviousStudy(const Ctx& ctx, std::int64_t id) const;

  service::Study SaveReport(const Ctx& ctx, std::int64_t id, const Staff& by, const ReportRequest& in) const;
  RadiologyReportDoc ReportDoc(const Ctx& ctx, std::int64_t id, std::int64_t letterheadId) const;
  std::vector<RadiologyTemplate> Templates(const Ctx& ctx, std::string_view modality) const;
  void SaveTemplate(const Ctx& ctx, std::int64_t staffId, const RadiologyTemplate& t) const;
  void DeleteTemplate(const Ctx& ctx, std::int64_t id) const;
  // The centre's PCPNDT registration number; empty when not set or not readable.
  std::string CentreRegistration(const Ctx& ctx) const;

  RadiologyStaff radiologyStaff(const Ctx& ctx, std::int64_t staffId) const;
  std::vector<Sonologist> sonologists(const Ctx& ctx) const;

 private:
  struct Filter;
  std::vector<service::Study> studies(const Ctx& ctx, const Filter& f) const;
  void changed(const Ctx& ctx, std::int64_t id) const;

  store::DB* db_;
  realtime::Hub* hub_;
  std::string dir_;
  const Branding* branding_;
  const Clock* clock_;
  Logger log_;
};

// The report viewer's studies, read from radiology.
class ViewerStudies final : public RadiologyStudies {
 public:
  explicit ViewerStudies(const Radiology& radiology) : radiology_(&radiology) {}
  StudyRecord Study(const Ctx& ctx, std::int64_t studyId) const override;
  std::optional<std::int64_t> previousStudy(const Ctx& ctx, std::int64_t studyId,
                                            const StudyRecord& study) const override;

 private:
  const Radiology* radiology_;
};

}  // namespace sv::service
