// Reports and templates: a report is saved as a draft as often as wanted, then signed once, which
// numbers it and makes it final.
#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "domain/documents.hpp"
#include "modules/documents/numbers.hpp"
#include "modules/radiology/queries.hpp"
#include "modules/radiology/radiology.hpp"
#include "modules/radiology/rows.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

constexpr std::string_view kReportPrefix = "RD";

// An X-ray must have reached "to_report", while an ultrasound may also be reported with the
// patient still "in_room".
bool atReportingStep(const Study& s) {
  return s.status == "to_report" || (s.status == "in_room" && s.modality == "usg");
}

}  // namespace

// Saves a draft or signs, depending on in.sign. The checks on the study read here give the precise
// refusal; the row counts of the later statements catch a study that changed after that read.
Study Radiology::SaveReport(const Ctx& ctx, std::int64_t id, const Staff& by, const ReportRequest& in) const {
  if (!radiologyStaff(ctx, by.id).reportsRadiology) throw refuse(ErrNotReporter, 400);
  const auto s = Study(ctx, id);
  if (s.status == "reported") throw refuse(ErrReportSigned, 400);
  if (!atReportingStep(s)) throw refuse(ErrStudyMoved, 400);
  const std::string clinical(trimSpace(in.clinical)), findings(trimSpace(in.findings)),
      impression(trimSpace(in.impression));
  // A draft may have empty parts and a missing Form F; those rules apply to signing only.
  if (!in.sign) {
    if (db_->Exec(ctx, q::radiology_save_draft, clinical, findings, impression, id).rowsAffected == 0)
      throw refuse(ErrStudyMoved, 400);
    // Read again, so the caller gets the study as it now stands in the store.
    return Study(ctx, id);
  }
  // The clinical part may stay empty even in a signed report.
  if (findings.empty() || impression.empty()) throw refuse(ErrReportIncomplete, 400);
  if (s.needsFormF) throw refuse(ErrFormFMissing, 400);
  const std::optional<std::int64_t> signer = by.id ? std::optional(by.id) : std::nullopt;
  bool signedNow = false;
  db_->InTx(ctx, [&](store::Tx& tx) {
    // Numbers drawn at once see each other through the counter, and each is unique.
    const auto number = freeDocumentNumber(ctx, tx, "radiology_report_number", kReportPrefix, *clock_,
                                           [&](const std::string& n) {
                                             // Asks through the same transaction whether a
                                             // candidate number is already on a report.
                                             return tx.Value<std::int64_t>(ctx, q::radiology_number_taken, n) > 0;
                                           });
    if (!number) throw errorf("could not allocate a report number");
    // The texts, number, signer and time go in by one statement, so a report is never signed with
    // only some of them.
    signedNow = tx.Exec(ctx, q::radiology_sign, clinical, findings, impression, *number, signer, clock_->now(), id)
                    .rowsAffected > 0;
  });
  // Checked before anything is announced, so a signing that changed no row sends no event.
  if (!signedNow) throw refuse(ErrStudyMoved, 400);
  changed(ctx, id);
  // Sent after the transaction, so a listener that reads the study on this event finds the signed
  // report. The event carries only the id.
  hub_->Publish(ctx, {.topic = realtime::topic::Lab,
                      .kind = realtime::kind::ResultReady,
                      .payload = realtime::payload::Study{.studyId = id}});
  return Study(ctx, id);
}

// Gathers what the printed report needs, and only for a signed one; a draft is refused with
// ErrStudyMoved.
RadiologyReportDoc Radiology::ReportDoc(const Ctx& ctx, std::int64_t id, std::int64_t letterheadId) const {
  auto s = Study(ctx, id);
  if (s.status != "reported") throw refuse(ErrStudyMoved, 400);
  auto paper = branding_->paperFor(ctx, letterheadId, "reports");
  RadiologyReportDoc out{.letterhead = std::move(paper.letterhead), .creditLine = std::move(paper.creditLine)};
  // Zero means no signer is recorded, and both the doctor and the signature are then left out.
  if (s.reportedById > 0) {
    // A signer who cannot be read leaves the doctor empty: the report still shows.
    if (auto d = orNone(ctx, log_, "reading the signing doctor", {AnyFault},
                        [&] { return db_->Maybe(ctx, q::radiology_report_doctor, s.reportedById); });
        d && *d) {
      out.doctor.id = (*d)->id;
      out.doctor.name = std::move((*d)->name);
      out.doctor.qualifications = std::move((*d)->qualifications);
      out.doctor.councilRegNo = std::move((*d)->councilRegNo);
    }
    // Looked up by id, apart from the doctor's row, so it is still asked for when that row could
    // not be read.
    out.signatureAssetId = branding_->signatureOf(ctx, s.reportedById);
  }
  if (s.modality == "usg") out.centreRegistration = CentreRegistration(ctx);
  // Moved last, because the lines above still read the signer and the modality from s.
  out.study = std::move(s);
  return out;
}

std::string Radiology::CentreRegistration(const Ctx& ctx) const {
  const auto value = orNone(ctx, log_, "reading the centre's PCPNDT registration", {AnyFault},
                            [&] { return db_->Maybe<std::string>(ctx, q::radiology_centre_registration); });
  // The outer optional is empty when the read failed, the inner one when there is no value; both
  // give an empty string, so the report can still be made.
  return value && *value ? **value : std::string();
}

std::vector<RadiologyTemplate> Radiology::Templates(const Ctx& ctx, std::string_view modality) const {
  return db_->All(ctx, q::radiology_templates, modality);
}

void Radiology::SaveTemplate(const Ctx& ctx, std::int64_t staffId, const RadiologyTemplate& t) const {
  const std::string name(trimSpace(t.name));
  // One of the two texts is enough: empty findings with the impression "Normal" pass. Only the
  // name is stored trimmed; the texts keep their spacing.
  if (name.empty() || (t.modality != "xray" && t.modality != "usg") || trimSpace(t.findings + t.impression).empty())
    throw refuse(ErrTemplateIncomplete, 400);
  try {
    // Id 0 means a new template. The update is given neither modality nor staff id, so those are
    // set on insert only.
    if (t.id != 0)
      db_->Exec(ctx, q::radiology_template_update, name, t.findings, t.impression, t.starred, t.id);
    else
      db_->Exec(ctx, q::radiology_template_insert, t.modality, name, t.findings, t.impression, t.starred,
                staffId ? std::optional(staffId) : std::nullopt);
  } catch (const Error& e) {
    if (store::IsUniqueViolation(e)) throw refuse(ErrTemplateNameTaken, 400);
    throw;
  }
}

void Radiology::DeleteTemplate(const Ctx& ctx, std::int64_t id) const { db_->Exec(ctx, q::radiology_template_delete, id); }

}  // namespace sv::service
