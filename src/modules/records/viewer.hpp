#pragma once
// The report viewer: one finished lab test or radiology study as staff read it, with the patient's
// previous report of the same test and, for lab values, whether each went better or worse. It
// only reads. The analysers' histograms and radiology's studies come through the two small
// interfaces below; until those subsystems exist their stand-ins answer none and ErrNotFound.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

class LabReports;

// Radiology's answer when a study has moved past the step asked about.
inline const ErrorKind ErrStudyMoved{"that study is not at that step any more — the worklist has moved on"};

// One analyser histogram of a lab order.
struct HistogramView {
  std::string which;
  Omit<std::string> image;  // a data URL
  Omit<std::vector<std::int64_t>> channels;
};
BOOST_DESCRIBE_STRUCT(HistogramView, (), (which, image, channels))

class AnalyserHistograms {
 public:
  virtual ~AnalyserHistograms() = default;
  // The order's histograms of analysers that have them on, newest run first, one per kind.
  virtual std::vector<HistogramView> histograms(const Ctx& ctx, std::int64_t orderId) const = 0;
};

class NoHistograms final : public AnalyserHistograms {
 public:
  std::vector<HistogramView> histograms(const Ctx&, std::int64_t) const override { return {}; }
};

// One radiology study as the radiology service gives it.
struct StudyRecord {
  struct File {
    std::int64_t number = 0;
    std::string name, when, by;
  };
  std::int64_t patientId = 0;
  std::string patientName, patientCode, ageSex, modality, description, orderedBy;
  std::string status;   // "waiting", "in_room", "to_report", "done", "reported"
  std::string takenAt;  // "2 Jan, 3:04 PM"
  std::string clinical, findings, impression, number, reportedBy;
  std::string reportedAt;  // "2 Jan 2006, 3:04 PM"
  std::vector<File> files;
  std::optional<std::int64_t> rateItemId;
  bool mockImages = false;  // at least one image came from a mock device
};

class RadiologyStudies {
 public:
  virtual ~RadiologyStudies() = default;
  // One study; ErrNotFound when there is none.
  virtual StudyRecord Study(const Ctx& ctx, std::int64_t studyId) const = 0;
  // The patient's newest study before `studyId` at "reported" or "done" of the same rate item,
  // or of the same modality and description; none when there is none.
  virtual std::optional<std::int64_t> previousStudy(const Ctx& ctx, std::int64_t studyId,
                                                    const StudyRecord& study) const = 0;
};

class NoRadiology final : public RadiologyStudies {
 public:
  StudyRecord Study(const Ctx&, std::int64_t) const override { throw Error(ErrNotFound); }
  std::optional<std::int64_t> previousStudy(const Ctx&, std::int64_t, const StudyRecord&) const override {
    return std::nullopt;
  }
};

// One value of a lab result beside the same analyte of the previous report.
struct ViewValue {
  std::string analyte;
  std::optional<double> value;  // null for a value given only as text
  std::string text;
  std::string unit;
  std::optional<double> refLow;
  std::optional<double> refHigh;
  std::string flag;
  Optional<double> previous;
  Omit<std::string> previousText;
  Omit<std::string> trend;  // "better" or "worse"
  Omit<std::string> original;
};
BOOST_DESCRIBE_STRUCT(ViewValue, (),
                      (analyte, value, text, unit, refLow, refHigh, flag, previous, previousText, trend, original))

struct ViewFile {
  std::int64_t number = 0;
  std::string name;
  std::string when;
  std::string by;
  std::string type;  // "pdf", "image" or "other"
  std::string url;
  Omit<std::string> note;
};
BOOST_DESCRIBE_STRUCT(ViewFile, (), (number, name, when, by, type, url, note))

struct ReportView;

// The previous report inside a view: left out when there is none.
struct PreviousView {
  std::vector<ReportView> one;  // none or one
  bool empty() const noexcept;
};
void writeJson(json::Writer& w, const PreviousView& p);

struct ReportView {
  std::string kind;  // "lab" or "radiology"
  std::int64_t id = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string patientCode;
  std::string ageSex;
  std::string title;
  std::string date;
  std::string orderedBy;
  std::string signedBy;
  std::string signedAt;
  std::string status;
  Omit<std::string> pathologist;
  Optional<bool> mock;  // set only when true
  Omit<std::vector<ViewValue>> values;
  Omit<std::string> remarks;
  Omit<std::vector<HistogramView>> histograms;
  Omit<std::string> number;
  Omit<std::string> modality;
  Omit<std::string> clinical;
  Omit<std::string> findings;
  Omit<std::string> impression;
  std::vector<ViewFile> files;
  Omit<PreviousView> previous;
  bool canSend = false;
};
BOOST_DESCRIBE_STRUCT(ReportView, (),
                      (kind, id, patientId, patientName, patientCode, ageSex, title, date, orderedBy, signedBy,
                       signedAt, status, pathologist, mock, values, remarks, histograms, number, modality, clinical,
                       findings, impression, files, previous, canSend))

// Fills each current value's previous number and text from the previous report's value of the
// same analyte (letter case aside), and its trend: "better" when the previous value lay further
// outside the current value's reference range, "worse" when the current one does.
void compare(std::vector<ViewValue>& current, const std::vector<ViewValue>& previous);
// "pdf", "image" or "other" by the name's extension.
std::string fileType(std::string_view name);
// "2 Jan, 3:04 PM" of a stored time, or the text unchanged when it is not one.
std::string shortWhen(std::string_view stored);

class Viewer {
 public:
  Viewer(store::DB& db, const LabReports& reports, const RadiologyStudies& radiology,
         const AnalyserHistograms& histograms);

  // Where what the service passes over is logged (else the process's default logger).
  Viewer& WithLogger(Logger log) {
    log_ = std::move(log);
    return *this;
  }
  // Radiology's studies in place of the stand-in, before serving starts.
  Viewer& WithStudies(const RadiologyStudies& radiology) {
    radiology_ = &radiology;
    return *this;
  }
  // The analysers' histograms in place of the stand-in, before serving starts.
  Viewer& WithHistograms(const AnalyserHistograms& histograms) {
    histograms_ = &histograms;
    return *this;
  }

  // The lab order's report with its previous one and trends; ErrNotFound for no lab order.
  ReportView Lab(const Ctx& ctx, std::int64_t orderId) const;
  // The study's report with its previous one; ErrStudyMoved before it is "reported" or "done".
  ReportView Radiology(const Ctx& ctx, std::int64_t studyId) const;
  // The patient of the lab order's visit or of the study; 0 for another kind or when there is
  // no such report.
  std::int64_t PatientOf(const Ctx& ctx, std::string_view kind, std::int64_t id) const;

 private:
  struct Built {
    ReportView view;
    std::optional<std::int64_t> rateItemId;
  };
  Built lab(const Ctx& ctx, std::int64_t orderId) const;
  Built study(const Ctx& ctx, std::int64_t studyId) const;
  bool canSend(const Ctx& ctx, std::int64_t patientId) const;

  store::DB* db_;
  const LabReports* reports_;
  const RadiologyStudies* radiology_;
  const AnalyserHistograms* histograms_;
  Logger log_;
};

}  // namespace sv::service
