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
#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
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
namespace dicomnet {
struct Received;
struct Server;
}  // namespace dicomnet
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
inline const ErrorKind ErrNotFormFScan{"Form F is for a pregnant woman's scan"};
inline const ErrorKind ErrFormFNumbered{"this scan already has its Form F; correct it with a note"};
inline const ErrorKind ErrFormFIncomplete{"Form F needs every field the Act asks for"};
inline const ErrorKind ErrFormFNotNumbered{"could not number the Form F"};
inline const ErrorKind ErrCorrectionEmpty{"a correction says what was wrong"};
inline const ErrorKind ErrMonthNotOver{"a month is filed once it is over"};
inline const ErrorKind ErrFiledOn{"the day it was filed, after the month began and not ahead of today"};
inline const ErrorKind ErrDraftsLeft{
    "finish the forms saved part-filled first: each scan's numbered form goes in the month's register"};
inline const ErrorKind ErrFormFUnsaved{"Form F prints once it is saved"};

inline const ErrorKind ErrPatientMismatch{"patient mismatch"};
inline const ErrorKind ErrNoneDICOM{"none of that is DICOM \u2014 choose the machine's .dcm files or the ZIP of its export"};
inline const ErrorKind ErrNoSuchSample{"there is no such sample"};
inline const ErrorKind ErrTooLarge{"that file is larger than 1 GB"};

inline const ErrorKind ErrAETitle{"an AE title is up to 16 letters, digits and _ \u2014 as set on the machine"};
inline const ErrorKind ErrMachineName{"name the machine, like X-ray room"};
inline const ErrorKind ErrMachineKind{"an X-ray, ultrasound or echo machine"};
inline const ErrorKind ErrDICOMPort{"a DICOM port is a number from 104 to 65535"};
inline const ErrorKind ErrAETitleTaken{"another machine has that AE title"};
inline const ErrorKind ErrNoOpenStudy{
    "no study is open for this machine's kind \u2014 take a patient in first, or choose the study"};
inline const ErrorKind ErrNotMock{"only a mock machine sends a test study from here"};
inline const ErrorKind ErrClinicUnreachable{"the clinic could not be reached"};
inline constexpr std::string_view PortInUse = "that port is in use on this computer \u2014 choose another";

// One file of an upload: its name as sent and its bytes.
struct DICOMUpload {
  std::string name;
  std::istream* body = nullptr;
  // Known before it is read (a form part's range), so that a file past the limit is refused before
  // a byte of it is copied; a stream of unknown size is counted as it is copied.
  std::optional<std::uint64_t> size;
};

// What one upload did.
struct DICOMAdded {
  std::int64_t kept = 0;
  std::int64_t already = 0;  // in the study already, or without a SOP Instance UID
  std::int64_t notDicom = 0;
  std::int64_t notShown = 0;  // stored, but no preview could be drawn
  std::int64_t sizeBytes = 0;
};
BOOST_DESCRIBE_STRUCT(DICOMAdded, (), (kept, already, notDicom, notShown, sizeBytes))

struct DICOMMismatch {
  std::string file;
  std::string patient;
  std::string patientId;
};
BOOST_DESCRIBE_STRUCT(DICOMMismatch, (), (file, patient, patientId))

// Files that name another patient, refused until the upload says to keep them.
class MismatchError : public Error {
 public:
  explicit MismatchError(std::vector<DICOMMismatch> files);
  const std::vector<DICOMMismatch>& files() const noexcept { return files_; }
  std::shared_ptr<const Error> clone() const override { return std::make_shared<MismatchError>(*this); }

 private:
  std::vector<DICOMMismatch> files_;
};

// One stored object as the viewer lists it.
struct StudyImage {
  std::int64_t id = 0;
  std::string name;
  std::int64_t sizeBytes = 0;
  std::string modality;
  std::string series;
  std::string seriesUid;
  std::int64_t instance = 0;
  std::string filePatient;
  std::string studyDate;
  std::string machine;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::int64_t frames = 0;
  std::int64_t bits = 0;
  Optional<double> frameTimeMs;
  std::int64_t previews = 0;
  Optional<bool> mismatchKept;
  Optional<bool> mock;
  std::string addedBy;
  std::string addedAt;
};
BOOST_DESCRIBE_STRUCT(StudyImage, (),
                      (id, name, sizeBytes, modality, series, seriesUid, instance, filePatient, studyDate, machine,
                       rows, cols, frames, bits, frameTimeMs, previews, mismatchKept, mock, addedBy, addedAt))

// A kept object opened for download.
struct OriginalFile {
  std::ifstream file;
  std::uint64_t size = 0;
  std::string name;  // the download name, ending in ".dcm"
};

// Whether an object naming (name, ID) is of the study's patient (name, code).
bool samePatient(std::string_view studyName, std::string_view studyCode, std::string_view fileName,
                 std::string_view fileID);
// Every character but ".", digits and ASCII letters made "_".
std::string safeFileName(std::string_view s);
// The download name of a kept object uploaded under `name`.
std::string downloadName(std::string_view name);

// An imaging machine of the register.
struct ImagingDevice {
  std::int64_t id = 0;
  std::string name;
  std::string model;
  std::string kind;  // "xray", "ultrasound", "echo" or "other"
  std::string aeTitle;
  bool mock = false;
  Omit<std::string> lastSeen;  // RFC 3339
  Omit<std::string> lastPeer;
};
BOOST_DESCRIBE_STRUCT(ImagingDevice, (), (id, name, model, kind, aeTitle, mock, lastSeen, lastPeer))

// A machine model of the set-up page's catalogue, with where its DICOM destination is set.
struct ImagingModel {
  std::string key;
  std::string name;
  std::string kind;
  std::string where;
};
BOOST_DESCRIBE_STRUCT(ImagingModel, (), (key, name, kind, where))

// A stored object that waits to be filed by hand.
struct InboxImage {
  std::int64_t id = 0;
  std::string device;
  std::string accession;
  std::string filePatient;
  std::string filePatientId;
  std::string modality;
  std::string series;
  std::int64_t sizeBytes = 0;
  std::string why;
  std::string receivedAt;  // RFC 3339
};
BOOST_DESCRIBE_STRUCT(InboxImage, (),
                      (id, device, accession, filePatient, filePatientId, modality, series, sizeBytes, why,
                       receivedAt))

struct ImagingSetup {
  std::string aeTitle;
  std::int64_t port = 0;
  std::vector<std::string> addresses;
  bool listening = false;
  Omit<std::string> error;
  bool hosted = false;
  std::vector<ImagingDevice> devices;
  std::vector<InboxImage> inbox;
  std::vector<ImagingModel> models;
};
BOOST_DESCRIBE_STRUCT(ImagingSetup, (),
                      (aeTitle, port, addresses, listening, error, hosted, devices, inbox, models))

// The machine catalogue of the set-up page, in its order.
const std::vector<ImagingModel>& imagingModels();

// The AE title rule: trimmed, in capitals, 1 to 16 capitals, digits, "_" or "-"; ErrAETitle else.
std::string aeTitleOf(std::string_view text);
// The study an accession number names ("RAD-<id>", trimmed, any case), or 0 for none.
std::int64_t accessionStudy(std::string_view accession);
// The study modality of a file's Modality: "xray", "usg", or empty for none.
std::string studyModalityOf(std::string_view fileModality);
// Whether a worklist key matches the value: "^" as a blank, trimmed, in capitals; "*" any run,
// "?" one character; empty or "*" matches everything.
bool wildcard(std::string_view pattern, std::string_view value);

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

// A dated correction of a numbered Form F.
struct FormFNote {
  std::string note;
  std::string by;
  std::string at;  // "5 Mar 2026, 2:07 PM"
};
BOOST_DESCRIBE_STRUCT(FormFNote, (), (note, by, at))

// The Form F of one scan: numbered, a draft, or pre-filled from the patient. The client reads it,
// fills it and sends the same record back.
struct FormF {
  std::int64_t id = 0;  // 0 while unnumbered
  std::string number;
  std::int64_t studyId = 0;
  std::string patientName;
  std::string ageSex;
  std::string relativeName;
  std::string address;
  std::string mobile;
  std::string referredBy;
  std::string children;
  std::string lmp;    // YYYY-MM-DD
  std::string weeks;  // at the form's creation; a numbered form's only
  std::string indication;
  std::int64_t sonologistId = 0;
  std::string sonologist;  // a numbered form's only
  std::string createdAt;   // "5 Mar 2026, 2:07 PM"
  std::string centreRegistration;
  std::vector<FormFNote> notes;
  Omit<std::vector<Sonologist>> sonologists;  // while unnumbered
  Optional<bool> draft;                       // set only when true
  Omit<std::string> draftBy;
  Omit<std::string> draftAt;
};
BOOST_DESCRIBE_STRUCT(FormF, (),
                      (id, number, studyId, patientName, ageSex, relativeName, address, mobile, referredBy, children,
                       lmp, weeks, indication, sonologistId, sonologist, createdAt, centreRegistration, notes,
                       sonologists, draft, draftBy, draftAt))

// One month's numbered forms, as sent to the district authority by the fifth of the next month.
struct FormFRegister {
  std::string month;  // YYYY-MM
  std::string label;  // "March 2026"
  std::string dueBy;  // "5 April 2026"
  std::string centreRegistration;
  std::vector<FormF> forms;
  std::string status;  // "open", "ready" or "filed"
  Omit<std::string> filedOn;
  Omit<std::string> filedBy;
  Omit<std::string> filedNote;
  std::int64_t unfinished = 0;  // drafts of scans created in the month
};
BOOST_DESCRIBE_STRUCT(FormFRegister, (),
                      (month, label, dueBy, centreRegistration, forms, status, filedOn, filedBy, filedNote,
                       unfinished))

// A numbered Form F drawn for print, with the patient whose record it is.
struct FormFDocument {
  pdf::Doc doc;
  std::int64_t patientId = 0;
};

// The weeks of pregnancy from the LMP (YYYY-MM-DD, local midnight) to `at`: "9 weeks 3 days";
// empty when the LMP does not read or lies after `at`.
std::string weeksOf(std::string_view lmp, Time at);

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
  // Stores the number trimmed.
  void SetCentreRegistration(const Ctx& ctx, std::string_view registration) const;

  // Form F: drafts in two hands, numbered once complete, corrected only by dated notes.
  FormF FormFFor(const Ctx& ctx, std::int64_t id) const;
  FormF SaveFormF(const Ctx& ctx, std::int64_t id, std::int64_t staffId, const FormF& in) const;
  FormF SaveFormFDraft(const Ctx& ctx, std::int64_t id, std::int64_t staffId, const FormF& in) const;
  FormF AddFormFNote(const Ctx& ctx, std::int64_t id, std::string_view note, std::int64_t staffId) const;
  FormFDocument FormFPDF(const Ctx& ctx, std::int64_t id, std::int64_t letterheadId) const;

  // The register of the month that holds `month`.
  FormFRegister Register(const Ctx& ctx, Time month) const;
  FormFRegister MarkFiled(const Ctx& ctx, Time month, std::string_view filedOn, std::int64_t staffId,
                          std::string_view note) const;
  // The register as CSV, built whole: on failure nothing is added to `out`.
  void RegisterCSV(const Ctx& ctx, Time month, std::string& out) const;

  // DICOM objects: stored as they came, checked against the study's patient, drawn as previews.
  DICOMAdded AddDICOM(const Ctx& ctx, std::int64_t studyId, const std::vector<DICOMUpload>& uploads, bool keep,
                      bool mock, const Staff& by) const;
  DICOMAdded AddSample(const Ctx& ctx, std::int64_t studyId, std::string_view kind, const Staff& by) const;
  std::vector<StudyImage> Images(const Ctx& ctx, std::int64_t studyId) const;
  std::int64_t ImageStudy(const Ctx& ctx, std::int64_t imageId) const;
  // The stored preview of frame n as JPEG bytes, drawn again when it is missing.
  std::string Preview(const Ctx& ctx, std::int64_t imageId, std::int64_t n) const;
  std::string Windowed(const Ctx& ctx, std::int64_t imageId, std::int64_t n, double centre, double width) const;
  OriginalFile Original(const Ctx& ctx, std::int64_t imageId) const;
  // The ZIP of the study's objects, to be written through `put`: the rows are read now
  // (ErrNotFound when there are none), the files only as the writer runs, so that a download
  // streams after its request's time limit without the database.
  using Put = std::function<void(std::string_view)>;
  std::function<void(const Put& put)> Originals(const Ctx& ctx, std::int64_t studyId) const;

  // Imaging machines and the clinic edition's DICOM listener. The listener exists only once
  // WithListener gave the peer rule (the clinic edition).
  Radiology& WithListener(std::function<bool(std::string_view)> admits);
  std::string setting(const Ctx& ctx, std::string_view key, std::string_view fallback) const;
  std::pair<std::string, int> aeAndPort(const Ctx& ctx) const;
  ImagingSetup ImagingSetupFor(const Ctx& ctx, std::vector<std::string> addresses, bool hosted) const;
  void SetPACS(const Ctx& ctx, std::string_view aeTitle, std::int64_t port) const;
  void AddImagingDevice(const Ctx& ctx, const ImagingDevice& d, const Staff& by) const;
  void RemoveImagingDevice(const Ctx& ctx, std::int64_t id) const;
  void MakeImagingReal(const Ctx& ctx, std::int64_t id, std::string_view aeTitle) const;
  // Brings the listener in line with the settings and the register; a failure to listen shows
  // on the set-up page.
  void ListenPACS(const Ctx& ctx) const;
  // Closes the listener and ends its associations before it returns.
  void ClosePACS() const;

  // Intake: an object a machine stored, filed to its study or kept in the inbox; no error once
  // it is in either.
  void Receive(const Ctx& ctx, dicomnet::Received& in) const;
  // Where an object too large for memory waits as a temporary file until Receive takes it.
  std::filesystem::path receivingDir() const;
  std::vector<InboxImage> inbox(const Ctx& ctx) const;
  void FileInbox(const Ctx& ctx, std::int64_t inboxId, std::int64_t studyId, bool keep, const Staff& by) const;
  std::int64_t SendTestStudy(const Ctx& ctx, std::int64_t machineId, std::int64_t studyId) const;

  // The modality worklist of the calling machine, each answer encoded in the query's syntax.
  std::vector<std::string> worklistFor(const Ctx& ctx, std::string_view callingAE, std::string_view identifier,
                                       std::string_view transferSyntax) const;
  std::vector<std::string> MachineWorklist(const Ctx& ctx, std::string_view callingAE, std::string_view identifier,
                                           std::string_view transferSyntax) const {
    return worklistFor(ctx, callingAE, identifier, transferSyntax);
  }
  // The clinic's UID root, made once on first use.
  std::string studyUIDRoot(const Ctx& ctx) const;

  RadiologyStaff radiologyStaff(const Ctx& ctx, std::int64_t staffId) const;
  std::vector<Sonologist> sonologists(const Ctx& ctx) const;

 private:
  struct Filter;
  std::vector<service::Study> studies(const Ctx& ctx, const Filter& f) const;
  void changed(const Ctx& ctx, std::int64_t id) const;
  // The study a Form F may be written for, not yet numbered.
  service::Study formFScan(const Ctx& ctx, std::int64_t id) const;
  std::optional<std::int64_t> sonologist(const Ctx& ctx, std::int64_t staffId, bool required) const;
  struct Reading;
  void add(Reading& r, const std::string& name, const std::function<std::size_t(char*, std::size_t)>& body,
           int depth) const;
  std::filesystem::path imageDir(std::int64_t studyId) const;
  std::filesystem::path previewPath(std::int64_t imageId, std::int64_t n) const;
  std::int64_t makePreviews(std::int64_t imageId, const std::filesystem::path& stored) const;
  struct ImagePath;
  ImagePath imagePath(const Ctx& ctx, std::int64_t imageId) const;

  std::filesystem::path inboxDir() const;
  std::optional<std::int64_t> openStudyOf(const Ctx& ctx, std::string_view modality,
                                          std::optional<std::string_view> patientCode) const;
  // The callbacks of the listener, each on a background context bound to the clinic.
  dicomnet::Server pacsServer(const Ctx& ctx, const std::string& aeTitle) const;
  struct PACS;

  store::DB* db_;
  realtime::Hub* hub_;
  std::string dir_;
  const Branding* branding_;
  const Clock* clock_;
  Logger log_;
  std::shared_ptr<PACS> pacs_;  // the clinic edition's listener holder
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
