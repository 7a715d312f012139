#include "pdf/rx_sheet.hpp"

#include "pdf/form_steps.hpp"

namespace sv::pdf {
namespace {

constexpr double rxEdge = 16;

}  // namespace

void rxBlock(Sheet& s, std::string_view title, const std::vector<std::string>& texts) {
  Document& d = *s.doc;
  s.room(10);
  down(s, 1.5);
  d.setFont(s.body, true, 8);
  d.setTextColour(inkColour);
  d.cell(s.w, 4.4, title, false, Next::NewLine);
  d.setFont(s.body, false, 7.5);
  d.setTextColour(mutedColour);
  for (const auto& t : texts) {
    d.setX(rxEdge);
    d.paragraph(s.w, 3.8, t);
  }
}

std::unique_ptr<Sheet> drawPrescription(const RxSheet& rx) {
  auto s = newSheet("", rx.Paper);
  Document& d = *s->doc;
  const double w = s->w;
  if (rx.DoctorBlock && !rx.Doctor.empty())
    s->header(rx.Doctor, rx.DoctorQuals, rx.DoctorReg);
  else
    s->header("PRESCRIPTION", rx.PatientCode, rx.Date);

  d.setFont(s->body, false, 8);
  d.setTextColour(inkColour);
  d.cell(0.6 * w, 4.4, joinNonEmpty(" · ", rx.PatientName, rx.AgeSex, rx.PatientCode), false, Next::Right);
  d.cell(0.4 * w, 4.4, joinNonEmpty(" · ", rx.Date, rx.Token.empty() ? "" : "Token " + rx.Token), false,
         Next::NewLine, Align::Right);
  if (!rx.Vitals.empty()) {
    d.setFont(s->body, false, 7.5);
    d.setTextColour(mutedColour);
    d.cell(w, 4, rx.Vitals, false, Next::NewLine);
  }
  if (!rx.Diagnosis.empty()) rxBlock(*s, "Diagnosis", {rx.Diagnosis});

  down(*s, 2);
  d.setDrawColour(ruleColour);
  d.setLineWidth(0.2);
  d.line(rxEdge, d.y(), rxEdge + w, d.y());
  down(*s, 2);
  d.setFont(s->head, true, 12);
  d.setTextColour(inkColour);
  d.cell(w, 6, "Rx", false, Next::NewLine);
  if (rx.Lines.empty()) {
    d.setFont(s->body, false, 8);
    d.setTextColour(mutedColour);
    d.cell(w, 5, "No medicines prescribed.", false, Next::NewLine);
  }
  for (const auto& l : rx.Lines) {
    s->room(10);
    d.setX(rxEdge);
    d.setFont(s->body, true, 8.5);
    d.setTextColour(inkColour);
    const std::string drug = trim(l.Drug, 60);
    const double drugW = d.textWidth(drug);
    d.cell(0.78 * w, 4.6, drug, false, Next::Right);
    d.setFont(s->body, false, 8);
    // A name that runs on over the days beside it (A5, a wide letterhead font) leaves them a line
    // of their own under it, so that neither is printed over the other: the name starts 1 mm in,
    // the days end 1 mm short of the edge, and 2 mm stay between them.
    if (l.Days.empty() || 1 + drugW + 2 + d.textWidth(l.Days) + 1 <= w) {
      d.cell(0.22 * w, 4.6, l.Days, false, Next::NewLine, Align::Right);
    } else {
      d.setXY(rxEdge, d.y() + 4.6);
      d.cell(w, 4.6, l.Days, false, Next::NewLine, Align::Right);
    }
    if (!l.How.empty()) {
      d.setFont(s->body, false, 7.5);
      d.setTextColour(mutedColour);
      d.paragraph(0.78 * w, 3.8, l.How);
    }
    down(*s, 1.2);
  }
  if (!rx.Investigations.empty()) rxBlock(*s, "Investigations — done here", rx.Investigations);
  if (!rx.Outside.empty()) rxBlock(*s, "Advised outside", rx.Outside);
  if (!rx.Advice.empty()) rxBlock(*s, "Advice", {rx.Advice});
  if (!rx.Review.empty()) rxBlock(*s, "Review", {rx.Review + " — please bring your reports."});

  s->room(24);
  if (!rx.Signature.empty() && (rx.SignatureType == "PNG" || rx.SignatureType == "JPG") && d.ok()) {
    d.registerImage("signature", rx.Signature, rx.SignatureType);
    if (d.ok())
      d.image("signature", rxEdge + w / 2, d.y() + 1.5, 0, 8);
    else
      d.clearError();  // a signature that cannot be read is left off; the line and name still print
  }
  signature(*s, joinNonEmpty(" · ", rx.DoctorQuals, rx.DoctorReg), rx.Doctor);
  return s;
}

Doc PrescriptionSheet(const RxSheet& rx) {
  auto s = drawPrescription(rx);
  return output(*s->doc, safe("prescription-" + joinNonEmpty("-", rx.PatientCode, rx.Date)) + ".pdf");
}

}  // namespace sv::pdf
