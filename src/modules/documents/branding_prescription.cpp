// The prescription document of a visit: what the doctor wrote, on the clinic's letterhead.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "modules/documents/branding.hpp"
#include "modules/documents/document_rows.hpp"
#include "modules/documents/queries.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// "34 F"; "34 " with no sex recorded; the sex as stored ("female") without an age.
std::string prescriptionAgeSex(std::optional<std::int64_t> age, const std::string& sex) {
  // Without an age the sex is returned whole, so "female" stays "female"; the cut to one capital
  // below happens only beside a number, as in "34 F".
  if (!age) return sex;
  std::string initial;
  // The cast to unsigned char is needed because std::toupper is undefined for a negative char,
  // which a non-ASCII byte can be.
  if (!sex.empty()) initial.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sex.front()))));
  return fmt::format("{} {}", *age, initial);
}

// "05 Mar 2024".
std::string printedDay(Time t) {
  const auto p = localParts(t);
  const auto dm = dayMonth(t);
  // The day comes from localParts, padded to two digits, and only the text after the first space
  // of dayMonth is kept as the month. Were there no space, find would give npos, npos + 1 wraps to
  // 0 and the whole text would be used.
  return fmt::format("{:02} {} {}", p.day, dm.substr(dm.find(' ') + 1), p.year);
}

// "BP 120/80 · Pulse 72 · Temp 98.6°F" from the visit's latest vitals; empty without any.
std::string vitalsLine(const Ctx& ctx, store::DB& db, std::int64_t visitId) {
  const auto v = db.Maybe(ctx, q::print_visit_vitals, visitId);
  if (!v) return "";
  std::vector<std::string> parts;
  // Blood pressure needs both readings; a lone systolic or diastolic is left out rather than
  // printed as half a pair.
  if (v->bpSystolic && v->bpDiastolic) parts.push_back(fmt::format("BP {}/{}", *v->bpSystolic, *v->bpDiastolic));
  if (v->pulse) parts.push_back(fmt::format("Pulse {}", *v->pulse));
  if (v->tempF) parts.push_back(fmt::format("Temp {:.1f}°F", *v->tempF));
  std::string out;
  // The separator goes before each part but the first, so a missing reading leaves no stray dot. A
  // row with no usable reading gives the same empty line as no row.
  for (const auto& part : parts) out += (out.empty() ? "" : " · ") + part;
  return out;
}

}  // namespace

PrescriptionDoc Branding::Prescription(const Ctx& ctx, std::int64_t visitId, std::int64_t letterheadId) const {
  PrescriptionDoc d;
  // The printed date is the clock's present moment, not the day of the visit, so a reprint carries
  // the day it was printed.
  d.date = printedDay(clock_->now());
  auto [letterhead, credit] = paperFor(ctx, letterheadId, "prescriptions");
  d.letterhead = std::move(letterhead);
  d.creditLine = std::move(credit);

  auto v = db_->Maybe(ctx, q::print_prescription_visit, visitId);
  // Everything below reads through v, so a visit that isn't found has to end here.
  if (!v) throw Error(ErrNotFound);
  d.patientId = v->patientId;
  // Strings moved out of the row are spent afterwards; read a moved field again only from d.
  d.patientName = std::move(v->patientName);
  d.patientCode = std::move(v->patientCode);
  d.ageSex = prescriptionAgeSex(v->ageYears, v->sex);
  if (v->token) d.token = *v->token;
  d.diagnosis = v->diagnosis.value_or("");
  d.icdCode = v->icdCode.value_or("");
  d.advice = v->advice.value_or("");
  d.language = v->language;
  d.reviewOn = v->reviewOn.value_or("");
  // Id 0 stands for a visit with no doctor, and the signature lookup below relies on it.
  d.doctor.id = v->doctorId.value_or(0);
  d.doctor.name = v->doctor.value_or("");
  d.doctor.qualifications = v->qualifications.value_or("");
  d.doctor.councilRegNo = v->councilRegNo.value_or("");
  d.doctor.role = Role{std::move(v->doctorRole)};
  d.doctor.active = v->doctorActive;
  d.doctor.practises = v->doctorPractises;
  if (d.doctor.id != 0) d.signatureAssetId = signatureOf(ctx, d.doctor.id);

  // The rows are taken by mutable reference so that their strings can be moved into the document.
  for (auto& l : db_->All(ctx, q::print_prescription_lines, visitId))
    d.prescription.push_back({.drug = std::move(l.drug),
                              .dose = std::move(l.dose),
                              .frequency = std::move(l.frequency),
                              .days = l.days,
                              .instructions = std::move(l.instructions)});
  d.investigationsHere = db_->All<std::string>(ctx, q::print_lab_orders, visitId);
  d.advisedOutside = db_->All<std::string>(ctx, q::print_advised_outside, visitId);
  d.vitals = vitalsLine(ctx, *db_, visitId);
  return d;
}

}  // namespace sv::service
