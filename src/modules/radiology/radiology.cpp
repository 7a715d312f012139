/*
 * Keeps imaging studies in the database and moves them through their steps. Billing queues,
 * releases and cancels them through the store::On handle it passes in, while the steps in the room
 * use db_, publish a change and read the study afresh. Worklist and Study both go through
 * studies(), which picks the query condition from Filter and lets fromRow turn rows into what the
 * pages show. TakeIn and Taken trust the row count of their update: no row changed means the study
 * had already moved. The report viewer gets the same study, reshaped by ViewerStudies.
 */
#include "modules/radiology/radiology.hpp"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "core/wrapped.hpp"
#include "domain/records.hpp"
#include "modules/billing/printing.hpp"
#include "modules/lab/lab_reports.hpp"
#include "modules/radiology/queries.hpp"
#include "modules/radiology/rows.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"

namespace sv::service {

// Chooses what studies() reads. An id wins over the date, and with neither set the worklist query
// runs from Time{}.
struct Radiology::Filter {
  std::optional<std::int64_t> id;
  std::optional<Time> finishedSince;  // the worklist
};

namespace {

// "unsure" counts as yes. "no" and the empty answer, which stands when the question was not asked,
// do not.
bool possiblyPregnant(std::string_view answer) { return answer == "yes" || answer == "unsure"; }

// "5 Mar, 2:07 PM"
std::string shortTime(const std::optional<Time>& t) { return t ? dayMonth(*t) + ", " + clock12(*t) : ""; }

// "5 Mar 2026, 2:07 PM"
std::string longTime(const std::optional<Time>& t) {
  return t ? fmt::format("{} {}, {}", dayMonth(*t), localParts(*t).year, clock12(*t)) : "";
}

// Takes the row's strings by move and works out the shown fields. The sex is read twice and so is
// not moved. Missing staff ids become 0, and the accession is made from the id, so study 42 is
// RAD-42.
Study fromRow(StudyRow&& r, Time now) {
  Study s{.id = r.id,
          .visitId = r.visitId,
          .patientId = r.patientId,
          .patientName = std::move(r.patientName),
          .patientCode = std::move(r.patientCode),
          .ageSex = ageSex(r.ageYears, r.sex),
          .token = std::move(r.token),
          .modality = std::move(r.modality),
          .description = std::move(r.description),
          .orderedBy = std::move(r.orderedBy),
          .orderedById = r.orderedById.value_or(0),
          .reporting = std::move(r.reporting),
          .status = std::move(r.status),
          .pregnant = std::move(r.pregnant),
          .asksPregnancy = asksPregnancy(r.sex, r.ageYears),
          .takenBy = std::move(r.takenBy),
          .takenAt = shortTime(r.takenAt),
          .clinical = std::move(r.clinical),
          .findings = std::move(r.findings),
          .impression = std::move(r.impression),
          .number = std::move(r.number),
          .accession = fmt::format("RAD-{}", r.id),
          .reportedBy = std::move(r.reportedBy),
          .reportedById = r.reportedById.value_or(0),
          .reportedAt = longTime(r.reportedAt),
          .formF = std::move(r.formF)};
  // Counted only while the study waits and once it has been released, in whole minutes rounded
  // down: 9 minutes 50 seconds shows 9. A release time later than now is skipped, so the wait
  // cannot be negative.
  if (s.status == "waiting" && r.releasedAt && now > *r.releasedAt)
    s.waitingMinutes = std::chrono::duration_cast<std::chrono::minutes>(now - *r.releasedAt).count();
  // Reads s and not r, because r's strings have been moved away by now. An ultrasound with "yes"
  // or "unsure" needs the form until formF is filled.
  s.needsFormF = s.modality == "usg" && possiblyPregnant(s.pregnant) && s.formF.empty();
  return s;
}

ReportedStudy fromRow(ReportedStudyRow&& r) {
  return {.id = r.id,
          .patientId = r.patientId,
          .patientName = std::move(r.patientName),
          .phone = std::move(r.phone),
          .agreed = r.agreed,
          .description = std::move(r.description)};
}

}  // namespace

// Ages 12 and 50 are both inside the range, 11 and 51 outside. An unknown age is asked, so a
// missing age does not skip the question. The case of the sex does not matter.
bool asksPregnancy(std::string_view sex, std::optional<std::int64_t> ageYears) {
  return asciiLower(sex) == "female" && (!ageYears || (*ageYears >= 12 && *ageYears <= 50));
}

// Keeps pointers to the database, hub, branding and clock, so all four must outlive this object.
// Only the directory is its own.
Radiology::Radiology(store::DB& db, realtime::Hub& hub, std::string dir, const Branding& branding, const Clock& clock)
    : db_(&db), hub_(&hub), dir_(std::move(dir)), branding_(&branding), clock_(&clock) {}

// ---- billing's side ----

void Radiology::queue(const Ctx& ctx, store::On on, std::int64_t visitId, std::int64_t lineId, const Work& work,
                      std::int64_t staffId) const {
  // A bill line with no rate item has nothing to look up and queues nothing.
  if (work.rateItemId <= 0) return;
  // A rate item that cannot be read queues no study and does not fail the bill.
  const auto item = orNone(ctx, log_, "reading the imaging item", {AnyFault},
                           [&] { return on.Maybe(ctx, q::radiology_rate_item, work.rateItemId); });
  // Two layers are tested in order: the outer is empty when the read failed, the inner when there
  // is no such rate item. An item without a modality is not imaging.
  if (!item || !*item || (*item)->modality.empty()) return;
  const auto& rate = **item;
  // An ultrasound goes to the radiologist whatever the rate item says; other modalities follow
  // their rate item.
  const std::string reporting = rate.modality == "usg" ? "radiologist" : rate.reportedBy;
  try {
    // Runs on billing's own handle. Unlike the failed read above, a failed insert is thrown on to
    // the caller with a note of what was being done.
    on.Exec(ctx, q::radiology_queue, lineId, work.rateItemId, rate.modality, work.description, reporting, staffId,
            visitId);
  } catch (const Error& e) {
    throw wrap(e, "queueing the study");
  }
}

std::int64_t Radiology::release(const Ctx& ctx, store::On on, std::int64_t invoiceId, Time now) const {
  try {
    // The one time is given to all the invoice's studies. The count returned tells billing how
    // many were released, and the waiting minutes start from this moment.
    return on.Exec(ctx, q::radiology_release, now, invoiceId).rowsAffected;
  } catch (const Error& e) {
    throw wrap(e, "releasing the studies");
  }
}

StudyProgress Radiology::packageProgress(const Ctx& ctx, store::On on, std::int64_t visitId) const {
  return on.One(ctx, q::radiology_package_progress, visitId);
}

std::optional<std::string> Radiology::lineStatus(const Ctx& ctx, store::On on, std::int64_t lineId) const {
  // Empty when the query finds no row for the line, so the caller can tell that from a real
  // status.
  return on.Maybe<std::string>(ctx, q::radiology_line_status, lineId);
}

std::int64_t Radiology::cancelWaiting(const Ctx& ctx, store::On on, std::int64_t lineId) const {
  // Returns the rows changed, so 0 tells the caller that nothing was cancelled.
  return on.Exec(ctx, q::radiology_cancel_line, lineId).rowsAffected;
}

std::vector<ReportedStudy> Radiology::reportedSince(const Ctx& ctx, store::On on, Time since) const {
  // No study holds an image from a mock device until DICOM images are kept.
  std::vector<ReportedStudy> out;
  // Shares its query with reported(); only the condition differs, so both give the same fields.
  for (auto& r : on.All(ctx, q::radiology_reported.with(q::radiology_reported_when::since), since))
    out.push_back(fromRow(std::move(r)));
  return out;
}

std::optional<ReportedStudy> Radiology::reported(const Ctx& ctx, store::On on, std::int64_t id) const {
  auto r = on.Maybe(ctx, q::radiology_reported.with(q::radiology_reported_when::id), id);
  if (!r) return std::nullopt;
  return fromRow(std::move(*r));
}

// ---- the reader ----

std::vector<Study> Radiology::studies(const Ctx& ctx, const Filter& f) const {
  std::vector<StudyRow> rows;
  try {
    if (f.id)
      rows = db_->All(ctx, q::radiology_studies.with(q::radiology_studies_when::id), *f.id);
    else
      rows = db_->All(ctx, q::radiology_studies.with(q::radiology_studies_when::worklist),
                      f.finishedSince.value_or(Time{}));
  } catch (const Error& e) {
    throw wrap(e, "reading studies");
  }
  // The clock is read once for the whole list, so all the waiting times are measured from the same
  // moment.
  const Time now = clock_->now();
  std::vector<service::Study> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(fromRow(std::move(r), now));
  return out;
}

std::vector<Study> Radiology::Worklist(const Ctx& ctx) const {
  // Finished studies stay on the worklist until midnight.
  return studies(ctx, {.finishedSince = startOfToday(*clock_)});
}

Study Radiology::Study(const Ctx& ctx, std::int64_t id) const {
  // Uses the same reader as the worklist, so both show a study alike. No row throws ErrNotFound,
  // which Taken and AttachImage use as their test that the study exists.
  auto found = studies(ctx, {.id = id});
  if (found.empty()) throw Error(ErrNotFound);
  auto s = std::move(found.front());
  // Files are numbered by their place in the result, starting at 1, and the number is not stored.
  // OpenImage turns it back into a place, so both queries must keep the same order.
  for (auto& f : db_->All(ctx, q::radiology_study_files, id))
    s.files.push_back({.number = static_cast<std::int64_t>(s.files.size()) + 1,
                       .name = std::move(f.name),
                       .when = shortTime(f.attachedAt),
                       .by = std::move(f.byName)});
  // A study with no clinical note borrows one from the visit's first consultation: complaint
  // "Cough" and diagnosis "Bronchitis" give "Cough. Bronchitis". It fills only the returned study
  // and is not saved.
  if (s.clinical.empty())
    if (auto c = db_->Maybe(ctx, q::radiology_first_consultation, s.visitId)) {
      std::string note = c->complaint;
      if (!c->diagnosis.empty()) note += ". " + c->diagnosis;
      s.clinical = std::string(trimSpace(note, " "));
    }
  return s;
}

RadiologyStaff Radiology::radiologyStaff(const Ctx& ctx, std::int64_t staffId) const {
  const auto flags = db_->Maybe(ctx, q::radiology_staff_flags, staffId);
  // Someone without a row gets the default flags instead of an error.
  if (!flags) return {};
  return {.reportsRadiology = flags->reportsRadiology, .pcpndtListed = flags->pcpndtListed};
}

std::vector<Sonologist> Radiology::sonologists(const Ctx& ctx) const {
  return db_->All(ctx, q::radiology_sonologists);
}

std::optional<std::int64_t> Radiology::PreviousStudy(const Ctx& ctx, std::int64_t id) const {
  return db_->Maybe<std::int64_t>(ctx, q::radiology_previous_study, id);
}

// ---- the steps ----

void Radiology::changed(const Ctx& ctx, std::int64_t id) const {
  // Sent on the Lab topic with only the study's id, so a listener has to read the study to learn
  // what changed. It is called after the write, so that reading finds the new state.
  hub_->Publish(ctx, {.topic = realtime::topic::Lab,
                      .kind = realtime::kind::RadiologyChanged,
                      .payload = realtime::payload::Study{.studyId = id}});
}

Study Radiology::TakeIn(const Ctx& ctx, std::int64_t id, std::string_view pregnant, bool doctorAgreed,
                        const Staff& by) const {
  const auto s = Study(ctx, id);
  // Refuses early from the status just read. The update further down checks again, since another
  // person may act in between.
  if (s.status != "waiting") throw refuse(ErrStudyMoved, 400);
  // Stays empty when the patient is not to be asked, even if the request sent an answer, so none
  // of the pregnancy rules then apply.
  std::string answer;
  if (s.asksPregnancy) {
    if (pregnant != "no" && pregnant != "yes" && pregnant != "unsure") throw refuse(ErrAskPregnancy, 400);
    answer = pregnant;
  }
  const bool maybe = possiblyPregnant(answer);
  if (s.modality == "usg") {
    // The checks run from the person to the paper: whoever takes the scan must report radiology,
    // must be PCPNDT listed if the answer is "yes" or "unsure", and then needs the form filled.
    // doctorAgreed plays no part for an ultrasound.
    const auto who = radiologyStaff(ctx, by.id);
    if (!who.reportsRadiology) throw refuse(ErrScanByReporter, 400);
    if (maybe && !who.pcpndtListed) throw refuse(ErrNotPCPNDTListed, 400);
    // Only a person who passed both checks above gets this far, so an answer refused earlier is
    // not kept. The refusal follows whether or not keeping the answer worked.
    if (maybe && s.formF.empty()) {
      // Kept so that the worklist shows the form is needed; the scan still waits.
      alsoTry(log_, "keeping the pregnancy answer", [&] { db_->Exec(ctx, q::radiology_set_pregnant, answer, id); });
      throw refuse(ErrFormFMissing, 400);
    }
  } else if (maybe && !doctorAgreed) {
    // For other modalities "yes" or "unsure" is no bar in itself, but the ordering doctor must
    // have agreed.
    throw refuse(ErrAskOrderingDoctor, 400);
  }
  // A staff id of 0 stands for nobody and is stored as no value, not as 0.
  const std::optional<std::int64_t> taker = by.id ? std::optional(by.id) : std::nullopt;
  // The row count is the final word: if none changed, the study is taken to have moved since it
  // was read, and nothing is published.
  if (db_->Exec(ctx, q::radiology_take_in, answer, taker, clock_->now(), id).rowsAffected == 0)
    throw refuse(ErrStudyMoved, 400);
  changed(ctx, id);
  return Study(ctx, id);
}

Study Radiology::Taken(const Ctx& ctx, std::int64_t id) const {
  // An ultrasound leaves the room only by its signed report.
  if (db_->Exec(ctx, q::radiology_taken, id).rowsAffected == 0) {
    Study(ctx, id);  // ErrNotFound for no such study
    throw refuse(ErrStudyMoved, 400);
  }
  changed(ctx, id);
  return Study(ctx, id);
}

void Radiology::AttachImage(const Ctx& ctx, std::int64_t id, std::string_view fileName, std::istream& content,
                            const Staff& by) const {
  Study(ctx, id);  // any step: only that it exists
  // The file is written before its row, because the row needs the stored path, size and checksum.
  // The study is checked before that, so an unknown id leaves no file behind.
  const auto stored = writeUpload(dir_, fmt::format("study-{}", id), fileName, content, *clock_);
  try {
    db_->Exec(ctx, q::radiology_file_insert, id, stored.path, displayName(fileName),
              static_cast<std::int64_t>(stored.size), stored.sha256,
              by.id ? std::optional(by.id) : std::nullopt, clock_->now());
  } catch (const Error& e) {
    // Nothing recorded: the file goes too.
    std::error_code ec;
    // Passing ec keeps a failed removal from throwing, so the caller still hears of the database
    // error that began it.
    std::filesystem::remove(stored.path, ec);
    throw wrap(e, "recording the image");
  }
  changed(ctx, id);
}

Opened Radiology::OpenImage(const Ctx& ctx, std::int64_t id, std::int64_t n) const {
  // Turns the shown number into a place counted from 0: 3 becomes 2, while 0 and negative numbers
  // become 0, the first file.
  const auto path = db_->Maybe<std::string>(ctx, q::radiology_file_path_at, id, std::max<std::int64_t>(n, 1) - 1);
  if (!path) throw Error(ErrNotFound);
  return openUpload(dir_, *path);
}

// ---- the report viewer's side ----

StudyRecord ViewerStudies::Study(const Ctx& ctx, std::int64_t studyId) const {
  // Goes through Radiology::Study, so the viewer gets the same not-found error, file numbers and
  // borrowed clinical note. s is a local copy, so its strings can be moved out.
  auto s = radiology_->Study(ctx, studyId);
  StudyRecord out{.patientId = s.patientId,
                  .patientName = std::move(s.patientName),
                  .patientCode = std::move(s.patientCode),
                  .ageSex = std::move(s.ageSex),
                  .modality = std::move(s.modality),
                  .description = std::move(s.description),
                  .orderedBy = std::move(s.orderedBy),
                  .status = std::move(s.status),
                  .takenAt = std::move(s.takenAt),
                  .clinical = std::move(s.clinical),
                  .findings = std::move(s.findings),
                  .impression = std::move(s.impression),
                  .number = std::move(s.number),
                  .reportedBy = std::move(s.reportedBy),
                  .reportedAt = std::move(s.reportedAt)};
  // The file numbers are carried over unchanged, since OpenImage finds a file by them.
  for (auto& f : s.files)
    out.files.push_back({.number = f.number, .name = std::move(f.name), .when = std::move(f.when), .by = std::move(f.by)});
  return out;
}

std::optional<std::int64_t> ViewerStudies::previousStudy(const Ctx& ctx, std::int64_t studyId,
                                                         const StudyRecord&) const {
  // The lookup goes by the study id alone, so the record the viewer passes is left unused.
  return radiology_->PreviousStudy(ctx, studyId);
}

}  // namespace sv::service
