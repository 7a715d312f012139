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
#include "store/db.hpp"

namespace sv::service {

namespace {

// "2 Jan 2006" in local time.
std::string dayMonthYear(Time t) { return fmt::format("{} {}", dayMonth(t), localParts(t).year); }

// How far the number lies outside the range: below the lower end, else above the upper end.
double outside(double x, const std::optional<double>& low, const std::optional<double>& high) {
  if (low && x < *low) return *low - x;
  if (high && x > *high) return x - *high;
  return 0;
}

}  // namespace

bool PreviousView::empty() const noexcept { return one.empty(); }

void writeJson(json::Writer& w, const PreviousView& p) {
  if (p.one.empty())
    w.null();
  else
    json::write(w, p.one.front());
}

void compare(std::vector<ViewValue>& current, const std::vector<ViewValue>& previous) {
  std::map<std::string, const ViewValue*> before;
  for (const auto& p : previous) before[asciiLower(p.analyte)] = &p;  // the later one wins
  for (auto& v : current) {
    const auto found = before.find(asciiLower(v.analyte));
    if (found == before.end()) continue;
    const ViewValue& p = *found->second;
    v.previous = p.value;
    v.previousText = p.text;
    if (!v.value || !p.value) continue;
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
  std::optional<std::int64_t> age, resultId;
  std::optional<std::string> orderedAt, completedAt;
  std::string sex, completer, enterer, signer, remarks;
  bool mock = false;
  try {
    if (!db_->QueryRow(ctx,
                       "SELECT v.patient_id, p.name, p.code, p.age_years, p.sex, o.description, o.status, "
                       "CAST(o.ordered_at AS TEXT), CAST(o.completed_at AS TEXT), o.rate_item_id, "
                       "COALESCE(ob.name, ''), COALESCE(cb.name, ''), r.id, COALESCE(r.remarks, ''), "
                       "COALESCE(eb.name, ''), COALESCE(sb.name, ''), COALESCE(r.mock, 0) "
                       "FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id "
                       "LEFT JOIN staff ob ON ob.id = o.ordered_by LEFT JOIN staff cb ON cb.id = o.completed_by "
                       "LEFT JOIN lab_results r ON r.order_id = o.id LEFT JOIN staff eb ON eb.id = r.entered_by "
                       "LEFT JOIN staff sb ON sb.id = r.signed_by WHERE o.id = ? AND o.kind = 'lab'",
                       orderId)
             .found(v.patientId, v.patientName, v.patientCode, age, sex, v.title, v.status, orderedAt, completedAt,
                    b.rateItemId, v.orderedBy, completer, resultId, remarks, enterer, signer, mock))
      throw Error(ErrNotFound);
  } catch (const Error& e) {
    if (is(e, ErrNotFound)) throw;
    throw wrap(e, "reading the test");
  }
  v.ageSex = ageSex(age, sex);
  if (auto t = ParseSQLTime(orderedAt.value_or(""))) v.date = dayMonthYear(*t);
  if (auto t = ParseSQLTime(completedAt.value_or(""))) {
    v.signedAt = fmt::format("{}, {}", dayMonthYear(*t), clock12(*t));
    v.date = dayMonthYear(*t);
  }
  v.signedBy = !enterer.empty() ? enterer : completer;
  v.pathologist = signer;
  if (mock) v.mock = true;
  v.remarks = remarks;

  if (resultId) {
    try {
      auto rows = db_->Query(ctx,
                             "SELECT analyte, value_num, value_text, unit, ref_low, ref_high, flag, original "
                             "FROM lab_result_values WHERE lab_result_id = ? ORDER BY sort_order, id",
                             *resultId);
      while (rows.next()) {
        ViewValue x;
        std::string original;
        rows.scan(x.analyte, x.value, x.text, x.unit, x.refLow, x.refHigh, x.flag, original);
        x.original = original;
        v.values.push_back(std::move(x));
      }
    } catch (const Error& e) {
      throw wrap(e, "reading the values");
    }
  }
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
  std::int64_t previousId = 0;
  bool found = false;
  try {
    // The same test: the same rate item, or a test off the rate card by the same description.
    found = db_->QueryRow(ctx,
                          "SELECT o.id FROM orders o JOIN visits v ON v.id = o.visit_id "
                          "WHERE v.patient_id = ? AND o.kind = 'lab' AND o.status = 'completed' AND o.id < ? "
                          "AND (o.rate_item_id = ? OR (o.rate_item_id IS NULL AND o.description = ?)) "
                          "ORDER BY o.id DESC LIMIT 1",
                          v.patientId, orderId, b.rateItemId, v.title)
                .found(previousId);
  } catch (const Error& e) {
    throw wrap(e, "finding the previous report");
  }
  if (found) {
    // A previous report that cannot be read is left out: the one asked for still shows.
    if (auto p =
            orNone(ctx, log_, "reading the previous report", {AnyFault}, [&] { return lab(ctx, previousId).view; })) {
      p->histograms.clear();
      compare(v.values, p->values);
      v.previous.one.push_back(std::move(*p));
    }
  }
  v.canSend = canSend(ctx, v.patientId) && !v.mock.value_or(false);
  return v;
}

Viewer::Built Viewer::study(const Ctx& ctx, std::int64_t studyId) const {
  const auto s = radiology_->Study(ctx, studyId);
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
    return radiology_->Study(ctx, id).patientId;
  } catch (const Error& e) {
    if (is(e, ErrNotFound)) return 0;
    throw;
  }
}

bool Viewer::canSend(const Ctx& ctx, std::int64_t patientId) const {
  bool consent = false;
  std::string phone;
  auto read = [&] {
    db_->QueryRow(ctx,
                  "SELECT CASE WHEN whatsapp_consent_at IS NULL THEN 0 ELSE 1 END, COALESCE(phone, '') "
                  "FROM patients WHERE id = ?",
                  patientId)
        .found(consent, phone);
  };
  // The send route makes its own checks; this only offers the button.
  if (!orNone(ctx, log_, "reading whether a report may be sent", {AnyFault}, read)) return false;
  return consent && !trimSpace(phone).empty();
}

}  // namespace sv::service
