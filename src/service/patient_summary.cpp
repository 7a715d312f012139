// The patient summary: the standing facts, problems, medicines, results and timeline of one
// patient on the prescriptions letterhead.
#include <fmt/format.h>

#include "core/ctx.hpp"
#include "pdf/frame.hpp"
#include "service/branding.hpp"
#include "service/printing.hpp"
#include "service/reads.hpp"

namespace sv::service {

pdf::Doc Printing::PatientSummary(const Ctx& ctx, std::int64_t patientId) const {
  // Kept for the whole function, because p and the loops below refer into this record rather than
  // copying from it.
  const auto record = reads_->Patient(ctx, patientId);
  auto paper = branding_->pdfPaper(ctx, 0, "prescriptions");
  // Overrides whatever size the prescriptions paper carries; it has to be set before the paper is
  // moved into the sheet.
  paper.Size = "A4";
  const auto& p = record.patient;
  auto s = pdf::newSheet(p.code, std::move(paper));
  s->header("Patient summary", p.code, pdf::documentTime(SystemClock().now()));
  auto& d = *s->doc;
  const double w = s->w;
  // Asks for 12 of height before writing: the title takes 6 and one line of text 4.2, together
  // 10.2, so a heading is not left without its first line. It switches back to the regular 8 point
  // font, which the paragraphs after it rely on.
  auto heading = [&](std::string_view text) {
    s->room(12);
    d.setFont(s->body, true, 9);
    d.setTextColour(pdf::inkColour);
    d.cell(w, 6, text, false, pdf::Next::NewLine);
    d.setFont(s->body, false, 8);
  };
  d.setFont(s->body, true, 11);
  d.setTextColour(pdf::inkColour);
  d.cell(w, 6, p.name, false, pdf::Next::NewLine);
  d.setFont(s->body, false, 8);
  const std::optional<std::int64_t> age = p.ageYears;
  const std::string sex = p.sex;
  d.paragraph(w, 4.2, pdf::joinNonEmpty(" · ", ageSex(age, sex), p.phone, std::string(p.bloodGroup)));
  if (!p.allergies.empty()) d.paragraph(w, 4.2, "Allergies: " + p.allergies);
  if (!p.conditions.empty()) d.paragraph(w, 4.2, "Conditions: " + p.conditions);
  // Printed even when the figures are zero, unlike the allergies and conditions above and the
  // sections below, which are left out whole when they are empty.
  d.paragraph(w, 4.2,
              fmt::format("Visits {} · Billed {} · Due {}", record.visits, record.lifetimeBilledPaise.Display(),
                          record.duesPaise.Display()));
  if (!record.problems.empty()) {
    heading("Problems");
    for (const auto& l : record.problems)
      d.paragraph(w, 4.2, fmt::format("{} — {} times, {} to {}", l.diagnosis, l.times, l.firstSeen, l.lastSeen));
  }
  if (!record.medicines.empty()) {
    heading("Medicines given before");
    for (const auto& l : record.medicines)
      d.paragraph(w, 4.2, pdf::joinNonEmpty(" · ", l.drug, l.lastDose, l.lastGiven, l.lastBy));
  }
  if (!record.timeline.empty()) {
    heading("Timeline");
    // Entries keep the order in which the record holds them; nothing is sorted or cut off here.
    for (const auto& e : record.timeline)
      d.paragraph(w, 4.2, pdf::joinNonEmpty(" · ", e.when, e.title, e.detail, std::string(e.flag)));
  }
  return pdf::output(d, documentFileName("patient-summary-", p.code));
}

}  // namespace sv::service
