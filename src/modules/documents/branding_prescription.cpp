// The prescription document of a visit: what the doctor wrote, on the clinic's letterhead.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "modules/documents/branding.hpp"
#include "core/wrapped.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// "34 F"; "34 " with no sex recorded; the sex as stored ("female") without an age.
std::string prescriptionAgeSex(std::optional<std::int64_t> age, const std::string& sex) {
  if (!age) return sex;
  std::string initial;
  if (!sex.empty()) initial.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sex.front()))));
  return fmt::format("{} {}", *age, initial);
}

// "05 Mar 2024".
std::string printedDay(Time t) {
  const auto p = localParts(t);
  const auto dm = dayMonth(t);
  return fmt::format("{:02} {} {}", p.day, dm.substr(dm.find(' ') + 1), p.year);
}

// "BP 120/80 · Pulse 72 · Temp 98.6°F" from the visit's latest vitals; empty without any.
std::string vitalsLine(const Ctx& ctx, store::DB& db, std::int64_t visitId) {
  std::optional<std::int64_t> systolic, diastolic, pulse;
  std::optional<double> temp;
  if (!db.QueryRow(ctx,
                   "SELECT bp_systolic, bp_diastolic, pulse, temp_f FROM vitals WHERE visit_id = ? "
                   "ORDER BY id DESC LIMIT 1",
                   visitId)
           .found(systolic, diastolic, pulse, temp))
    return "";
  std::vector<std::string> parts;
  if (systolic && diastolic) parts.push_back(fmt::format("BP {}/{}", *systolic, *diastolic));
  if (pulse) parts.push_back(fmt::format("Pulse {}", *pulse));
  if (temp) parts.push_back(fmt::format("Temp {:.1f}°F", *temp));
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : " · ") + part;
  return out;
}

}  // namespace

PrescriptionDoc Branding::Prescription(const Ctx& ctx, std::int64_t visitId, std::int64_t letterheadId) const {
  PrescriptionDoc d;
  d.date = printedDay(clock_->now());
  auto [letterhead, credit] = paperFor(ctx, letterheadId, "prescriptions");
  d.letterhead = std::move(letterhead);
  d.creditLine = std::move(credit);

  std::optional<std::int64_t> age, doctorId;
  std::optional<std::string> token, diagnosis, icd, advice, reviewOn, doctor, qualifications, registration;
  std::string sex, language;
  bool found = false;
  wrapped("reading the visit", [&] {
    // A visit's consultation is its row with the lowest id, as for every other reader.
    found = db_->QueryRow(ctx,
                          "SELECT p.id, p.name, p.code, p.age_years, p.sex, p.language, v.token, c.diagnosis, "
                          "c.icd_code, c.advice, c.review_on, s.id, s.name, s.qualifications, s.council_reg_no "
                          "FROM visits v JOIN patients p ON p.id = v.patient_id "
                          "LEFT JOIN consultations c ON c.id = (SELECT MIN(id) FROM consultations WHERE visit_id = v.id) "
                          "LEFT JOIN staff s ON s.id = COALESCE(c.doctor_id, v.doctor_id) WHERE v.id = ?",
                          visitId)
                .found(d.patientId, d.patientName, d.patientCode, age, sex, language, token, diagnosis, icd, advice,
                       reviewOn, doctorId, doctor, qualifications, registration);
  });
  if (!found) throw Error(ErrNotFound);
  d.ageSex = prescriptionAgeSex(age, sex);
  if (token) d.token = *token;
  d.diagnosis = diagnosis.value_or("");
  d.icdCode = icd.value_or("");
  d.advice = advice.value_or("");
  d.language = language;
  d.reviewOn = reviewOn.value_or("");
  d.doctor.id = doctorId.value_or(0);
  d.doctor.name = doctor.value_or("");
  d.doctor.qualifications = qualifications.value_or("");
  d.doctor.councilRegNo = registration.value_or("");
  if (d.doctor.id != 0) d.signatureAssetId = signatureOf(ctx, d.doctor.id);

  wrapped("reading the prescription", [&] {
    auto rows = db_->Query(ctx,
                           "SELECT drug, dose, frequency, COALESCE(days, 0), instructions FROM prescriptions "
                           "WHERE visit_id = ? ORDER BY sort_order, id",
                           visitId);
    while (rows.next()) {
      PrescriptionLine l;
      rows.scan(l.drug, l.dose, l.frequency, l.days, l.instructions);
      d.prescription.push_back(std::move(l));
    }
  });
  wrapped("reading investigations", [&] {
    auto rows = db_->Query(ctx, "SELECT description FROM orders WHERE visit_id = ? AND kind = 'lab' ORDER BY id", visitId);
    while (rows.next()) d.investigationsHere.push_back(rows.get<std::string>(0));
  });
  wrapped("reading outside advice", [&] {
    auto rows = db_->Query(ctx, "SELECT text FROM advised_outside WHERE visit_id = ? ORDER BY id", visitId);
    while (rows.next()) d.advisedOutside.push_back(rows.get<std::string>(0));
  });
  wrapped("reading the vitals", [&] { d.vitals = vitalsLine(ctx, *db_, visitId); });
  return d;
}

}  // namespace sv::service
