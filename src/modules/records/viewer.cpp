/*
 * Builds the report a staff member reads for a lab order or a radiology study. Two private
 * builders each turn stored rows into one view without an earlier report, and the public methods
 * call the builder a second time for the previous one, so nesting stops at one level. For lab
 * values the previous numbers are then merged into the current ones as trends. Whether sending is
 * offered is worked out last, on the outer view alone. Failures while reading the previous report
 * or the patient's reach are logged and passed over; failures on the requested report reach the
 * caller.
 */
#include "modules/records/viewer.hpp"

#include <cctype>
#include <map>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/json.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "modules/lab/lab_reports.hpp"
#include "modules/billing/printing.hpp"
#include "modules/documents/uploads.hpp"
#include "modules/records/queries.hpp"
#include "modules/records/rows.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// "2 Jan 2006" in local time.
std::string dayMonthYear(Time t) { return fmt::format("{} {}", dayMonth(t), localParts(t).year); }

// How far the number lies outside the range: below the lower end, else above the upper end.
double outside(double x, const std::optional<double>& low, const std::optional<double>& high) {
  // Both ends belong to the range, and a missing end cannot be crossed. With 4 to 10, a value of 3
  // gives 1, 12 gives 2, and 10 gives 0.
  if (low && x < *low) return *low - x;
  if (high && x > *high) return x - *high;
  return 0;
}

}  // namespace

// Defined here because ReportView is still incomplete where PreviousView is declared.
bool PreviousView::empty() const noexcept { return one.empty(); }

// The vector holds the recursive type, but readers get a single object or null, not an array.
void writeJson(json::Writer& w, const PreviousView& p) {
  if (p.one.empty())
    w.null();
  else
    json::write(w, p.one.front());
}

void compare(std::vector<ViewValue>& current, const std::vector<ViewValue>& previous) {
  std::map<std::string, const ViewValue*> before;
  // The map keeps pointers into `previous`, so that vector must not change while the loop below
  // runs.
  for (const auto& p : previous) before[asciiLower(p.analyte)] = &p;  // the later one wins
  for (auto& v : current) {
    const auto found = before.find(asciiLower(v.analyte));
    if (found == before.end()) continue;
    const ViewValue& p = *found->second;
    // Copied even when the earlier value was text without a number; such a value still shows its
    // previous text but gets no trend.
    v.previous = p.value;
    v.previousText = p.text;
    if (!v.value || !p.value) continue;
    // Both numbers are measured against the current range, even if the earlier report had another.
    // With 4 to 10, a previous 13 lies 3 outside and a current 11 lies 1 outside, so the trend is
    // "better". Equal distances, such as two values within range, leave it unset.
    const double now = outside(*v.value, v.refLow, v.refHigh), then = outside(*p.value, v.refLow, v.refHigh);
    if (then > now)
      v.trend = std::string("better");
    else if (now > then)
      v.trend = std::string("worse");
  }
}

std::string fileType(std::string_view name) {
  const auto ext = extensionOf(name);
  if (ext == ".pdf") return "pdf";
  if (ext == ".png" || ext == ".gif" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp") return "image";
  return "other";
}

std::string shortWhen(std::string_view stored) {
  const auto t = ParseSQLTime(stored);
  // Text that does not parse is shown as stored, so the reader still sees something.
  if (!t) return std::string(stored);
  return fmt::format("{}, {}", dayMonth(*t), clock12(*t));
}

Viewer::Viewer(store::DB& db, const LabReports& reports, const RadiologyStudies& radiology,
               const AnalyserHistograms& histograms)
    : db_(&db), reports_(&reports), radiology_(&radiology), histograms_(&histograms) {}

Viewer::Built Viewer::lab(const Ctx& ctx, std::int64_t orderId) const {
  Built b;
  auto& v = b.view;
  v.kind = "lab";
  v.id = orderId;
  auto head = db_->Maybe(ctx, q::viewer_lab_head, orderId);
  if (!head) throw Error(ErrNotFound);
  // Several strings are moved out of this row into the view, so code further down must read them
  // from `v`.
  auto& h = *head;
  v.patientId = h.patientId;
  v.patientName = std::move(h.patientName);
  v.patientCode = std::move(h.patientCode);
  v.title = std::move(h.title);
  v.status = std::move(h.status);
  v.orderedBy = std::move(h.orderedBy);
  b.rateItemId = h.rateItemId;
  v.ageSex = ageSex(h.ageYears, h.sex);
  // Starts as the day of ordering; the completion day below replaces it when there is one that
  // parses.
  if (auto t = ParseSQLTime(h.orderedAt.value_or(""))) v.date = dayMonthYear(*t);
  if (auto t = ParseSQLTime(h.completedAt.value_or(""))) {
    v.signedAt = fmt::format("{}, {}", dayMonthYear(*t), clock12(*t));
    v.date = dayMonthYear(*t);
  }
  // Whoever entered the result is named first, and the completer only when no enterer is recorded.
  v.signedBy = !h.enterer.empty() ? h.enterer : h.completer;
  v.pathologist = h.signer;
  if (h.mock) v.mock = true;
  v.remarks = h.remarks;
  // An order without a result row keeps its values unset; the rest of the view is still built.
  if (h.resultId) v.values = db_->All(ctx, q::viewer_lab_values, *h.resultId);
  v.histograms = histograms_->histograms(ctx, orderId);
  for (auto& f : reports_->Reports(ctx, orderId))
    v.files.push_back(ViewFile{.number = f.number,
                               .name = f.name,
                               .when = shortWhen(f.when),
                               .by = f.by,
                               .type = fileType(f.name),
                               .url = fmt::format("/api/orders/{}/report/{}", orderId, f.number),
                               .note = std::move(f.note)});
  return b;
}

ReportView Viewer::Lab(const Ctx& ctx, std::int64_t orderId) const {
  auto b = lab(ctx, orderId);
  auto& v = b.view;
  // This lookup is not guarded: if it fails, the whole call fails. Only building the report it
  // finds may fail quietly.
  if (const auto previousId =
          db_->Maybe<std::int64_t>(ctx, q::viewer_previous_lab, v.patientId, orderId, b.rateItemId, v.title)) {
    // A previous report that cannot be read is left out: the one asked for still shows.
    if (auto p =
            orNone(ctx, log_, "reading the previous report", {AnyFault}, [&] { return lab(ctx, *previousId).view; })) {
      // The nested report goes out without histograms. The comparison has to come before the move
      // below, which empties `p`.
      p->histograms.clear();
      compare(v.values, p->values);
      v.previous.one.push_back(std::move(*p));
    }
  }
  // A report from a mock device is not offered for sending, whatever the patient's consent.
  v.canSend = canSend(ctx, v.patientId) && !v.mock.value_or(false);
  return v;
}

Viewer::Built Viewer::study(const Ctx& ctx, std::int64_t studyId) const {
  const auto s = radiology_->Study(ctx, studyId);
  // The same check runs when a previous study is built, but there the refusal is caught and that
  // study is left out.
  if (s.status != "reported" && s.status != "done") throw refuse(ErrStudyMoved, 400);
  // A study at "done" is not reported yet: nobody has signed it.
  const bool reported = s.status == "reported";
  Built b{.view = {.kind = "radiology",
                   .id = studyId,
                   .patientId = s.patientId,
                   .patientName = s.patientName,
                   .patientCode = s.patientCode,
                   .ageSex = s.ageSex,
                   .title = s.description,
                   .date = s.takenAt,
                   .orderedBy = s.orderedBy,
                   .signedBy = reported ? s.reportedBy : "",
                   .signedAt = reported ? s.reportedAt : "",
                   .status = s.status,
                   .mock = s.mockImages ? std::optional<bool>(true) : std::nullopt,
                   .number = s.number,
                   .modality = s.modality,
                   .clinical = s.clinical,
                   .findings = s.findings,
                   .impression = s.impression},
          .rateItemId = s.rateItemId};
  auto& v = b.view;
  for (const auto& f : s.files)
    v.files.push_back(ViewFile{.number = f.number,
                               .name = f.name,
                               .when = f.when,
                               .by = f.by,
                               .type = fileType(f.name),
                               .url = fmt::format("/api/radiology/{}/images/{}", studyId, f.number)});
  return b;
}

ReportView Viewer::Radiology(const Ctx& ctx, std::int64_t studyId) const {
  auto b = study(ctx, studyId);
  auto& v = b.view;
  // Carries just the fields by which an earlier study is matched; the others keep their defaults.
  StudyRecord self{.patientId = v.patientId, .modality = v.modality, .description = v.title,
                   .rateItemId = b.rateItemId};
  if (auto previous = radiology_->previousStudy(ctx, studyId, self)) {
    // As for lab reports: the study asked for shows without it.
    if (auto p =
            orNone(ctx, log_, "reading the previous study", {AnyFault}, [&] { return study(ctx, *previous).view; }))
      v.previous.one.push_back(std::move(*p));
  }
  v.canSend = canSend(ctx, v.patientId) && !v.mock.value_or(false);
  return v;
}

std::int64_t Viewer::PatientOf(const Ctx& ctx, std::string_view kind, std::int64_t id) const {
  if (kind == "lab") return reports_->PatientOfOrder(ctx, id);
  if (kind != "radiology") return 0;
  try {
    // Reads the study directly instead of through study(), so one that is not finished yet still
    // yields its patient.
    return radiology_->Study(ctx, id).patientId;
  } catch (const Error& e) {
    // Only a missing study becomes 0; other errors go on to the caller, so a failed read is not
    // mistaken for no report.
    if (is(e, ErrNotFound)) return 0;
    throw;
  }
}

bool Viewer::canSend(const Ctx& ctx, std::int64_t patientId) const {
  // The send route makes its own checks; this only offers the button.
  const auto reach = orNone(ctx, log_, "reading whether a report may be sent", {AnyFault},
                            [&] { return db_->Maybe(ctx, q::viewer_patient_reach, patientId); });
  // The outer optional is empty when the read failed, the inner one when no row was found. Either
  // way the answer is no, as it is without consent or with a blank phone.
  return reach && *reach && (*reach)->consent && !trimSpace((*reach)->phone).empty();
}

}  // namespace sv::service
