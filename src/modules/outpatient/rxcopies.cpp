/*
 * Turns a visit's prescription into a page, has it printed as a PDF and keeps copies of it. PDF
 * gathers the data and writes no record, so Save can call it to draw what a preview would show.
 * Save then writes the file and records it in a transaction, in that order, because the row needs
 * the stored path, size and hash. Open starts from the row and ends at the file.
 */
#include "modules/outpatient/rxcopies.hpp"

#include "auth/access.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/time.hpp"
#include "core/viewstream.hpp"
#include "modules/documents/branding.hpp"
#include "modules/billing/printing.hpp"
#include "modules/outpatient/queries.hpp"
#include "core/wrapped.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// "Tue 5 Mar 2024" from a YYYY-MM-DD day; empty when it does not read as one.
std::string reviewDay(std::string_view day) {
  // The short date carries no year, so it is added from the local parts of the same moment.
  auto t = startOfDay(day);
  return t ? fmt::format("{} {}", shortDate(*t), localParts(*t).year) : "";
}

// The texts joined with " · ", the blank ones left out.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    p = trimSpace(p);
    // The separator depends on what is already in `out`, so a blank first part leaves no leading
    // dot: a blank frequency and "after food" give "after food".
    if (!p.empty()) out += (out.empty() ? "" : " · ") + std::string(p);
  }
  return out;
}

}  // namespace

RxCopies::Drawn RxCopies::PDF(const Ctx& ctx, std::int64_t visitId, const RxPrint& options) const {
  const auto d = branding_->Prescription(ctx, visitId, options.letterheadId);
  PrescriptionPage page;
  page.Paper = branding_->pdfPaper(ctx, d.letterhead.id, "prescriptions");
  // Set after the branding's paper is assigned whole, which would otherwise overwrite the
  // letterhead's size.
  page.Paper.Size = d.letterhead.paper;
  page.DoctorBlock = d.letterhead.showDoctorBlock;
  page.Doctor = d.doctor.name;
  page.DoctorQuals = d.doctor.qualifications;
  if (!d.doctor.councilRegNo.empty()) page.DoctorReg = "Reg. " + d.doctor.councilRegNo;
  if (d.letterhead.showSignature && d.signatureAssetId) {
    if (auto sig = branding_->assetBytes(ctx, *d.signatureAssetId)) {
      // Any other image type leaves the type empty, and the page is drawn without a signature
      // instead of failing.
      page.SignatureType = sig->mime == "image/png" ? "PNG" : sig->mime == "image/jpeg" ? "JPG" : "";
      if (!page.SignatureType.empty()) page.Signature = std::move(sig->bytes);
    }
  }
  page.PatientName = d.patientName;
  page.PatientCode = d.patientCode;
  page.AgeSex = d.ageSex;
  page.Date = d.date;
  page.Token = d.token;
  if (options.vitals) page.Vitals = d.vitals;
  if (options.diagnosis && !d.diagnosis.empty())
    page.Diagnosis = d.icdCode.empty() ? d.diagnosis : fmt::format("{} ({})", d.diagnosis, d.icdCode);
  // Drug lines, advice and the review day are printed whatever the options say. A missing dose
  // leaves no trailing space, and days of 0 or less print as blank.
  for (const auto& l : d.prescription) {
    page.Lines.push_back(RxLine{.Drug = std::string(trimSpace(l.drug + " " + l.dose)),
                                .How = joined({l.frequency, l.instructions}),
                                .Days = l.days > 0 ? fmt::format("{} days", l.days) : ""});
  }
  if (options.tests) page.Investigations = d.investigationsHere;
  if (options.outside) page.Outside = d.advisedOutside;
  page.Advice = d.advice;
  page.Review = reviewDay(d.reviewOn);
  return Drawn{printing_->PrescriptionSheet(page), d.patientId};
}

RxCopies::Saved RxCopies::Save(const Ctx& ctx, std::int64_t visitId, const RxPrint& options, std::int64_t staffId) const {
  auto drawn = PDF(ctx, visitId, options);
  ViewStream body(drawn.doc.Body);
  const auto stored = writeUpload(folder_, fmt::format("rx-visit-{}", visitId), drawn.doc.Filename, body);
  std::int64_t number = 0;
  try {
    db_->InTx(ctx, [&](store::Tx& tx) {
      // Saves of one visit queue on its row, so that each counts the copies before it.
      tx.Maybe<std::int64_t>(ctx, q::outpatient_lock_visit, visitId);
      tx.Exec(ctx, q::prescription_file_insert, visitId, stored.path, static_cast<std::int64_t>(stored.size),
              stored.sha256, staffId ? std::optional<std::int64_t>(staffId) : std::nullopt);
      // Counted after the insert and inside the same transaction, so the new copy is included:
      // with two copies before it, this one is number 3.
      number = tx.Value<std::int64_t>(ctx, q::prescription_file_count, visitId);
    });
  } catch (const Error& e) {
    // Nothing recorded: the file goes too.
    std::error_code ec;
    // The error_code form does not throw when the removal fails, so the caller still gets the
    // database's error.
    std::filesystem::remove(stored.path, ec);
    throw wrap(e, "recording the saved prescription");
  }
  return Saved{Attached{.number = number, .name = drawn.doc.Filename}, drawn.patientId};
}

Opened RxCopies::Open(const Ctx& ctx, std::int64_t visitId, std::int64_t number) const {
  // Numbers start at 1 but the query takes how many to skip: copy 3 passes 2. Zero and below read
  // the latest.
  const auto path = number > 0 ? db_->Maybe<std::string>(ctx, q::prescription_file_nth, visitId, number - 1)
                                : db_->Maybe<std::string>(ctx, q::prescription_file_latest, visitId);
  if (!path) throw Error(ErrNotFound);
  return openUpload(folder_, *path);
}

std::int64_t RxCopies::PatientOfVisit(const Ctx& ctx, std::int64_t visitId) const {
  std::int64_t patient = 0;
  wrapped("reading the visit", [&] { patient = auth::PatientOfVisit(ctx, *db_, visitId); });
  return patient;
}

}  // namespace sv::service
