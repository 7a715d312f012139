/*
 * Lays out three printed forms and turns each into a PDF. Each form has a draw function, which
 * opens a sheet, adds its steps from top to bottom and returns it, and a wrapper, which passes
 * that sheet's document to `output` with a file name. The order of the calls is the order on
 * paper, and the form's data is only read. Empty fields decide which sections, notes and phrases
 * appear.
 */
#include "pdf/care_sheets.hpp"

#include <fmt/format.h>

#include "pdf/form_steps.hpp"

namespace sv::pdf {

std::unique_ptr<Sheet> drawCaseSheet(const CaseSheet& c) {
  auto s = newSheet(c.Token, c.Paper);
  s->header("CASUALTY CASE SHEET", c.Token, c.Printed);
  // An empty `ClosedAt` is the only test for an open case. It brings this banner, while a filled
  // one brings the closing note near the foot, so a sheet carries exactly one of the two.
  if (c.ClosedAt.empty()) banner(*s, "OPEN — the case is still in progress. The sheet locks when it closes.");
  section(*s, "Case sheet", "");
  item(*s, "1", "Patient", joinNonEmpty(" · ", c.PatientName, c.AgeSex, c.PatientCode));
  item(*s, "2", "Type", c.CaseType);
  item(*s, "3", "Brought by", c.BroughtBy);
  item(*s, "4", "Arrived", c.Arrived);
  item(*s, "5", "Attending doctor · assisting nurse", joinNonEmpty(" · ", c.Doctor, c.Nurse));
  item(*s, "6", "On arrival", c.OnArrival);
  item(*s, "7", "Treatment given", c.Treatment);
  item(*s, "8", "Outcome", joinNonEmpty(" · ", c.Outcome, c.Left));
  down(*s, 3);
  // The numbers run on from 8 and are written by hand: an ordinary case ends at 8, a medico-legal
  // one at 11. A question added above means renumbering these.
  if (c.IsMLC) {
    section(*s, "Medico-legal", "accidents, poisoning, assault, burns");
    item(*s, "9", "Police station intimated", c.PoliceStation);
    item(*s, "10", "Intimation no.", c.MLCNumber);
    item(*s, "11", "Intimated at", c.IntimatedAt);
    down(*s, 3);
  }
  if (!c.ClosedAt.empty())
    note(*s, "Closed " + c.ClosedAt +
                 ". This case sheet cannot be edited after closing and is retained for ten years.");
  signature(*s, "Attending doctor — signature, with the date and time", c.Doctor);
  return s;
}

Doc CaseSheetPDF(const CaseSheet& c) {
  auto s = drawCaseSheet(c);
  return output(*s->doc, safe("case-sheet-" + c.Token) + ".pdf");
}

std::unique_ptr<Sheet> drawAgainstAdvice(const AgainstAdvice& a) {
  auto s = newSheet(a.Number, a.Paper);
  s->header("LEAVING AGAINST MEDICAL ADVICE", a.Number, a.Printed);
  item(*s, "1", "Patient", joinNonEmpty(" · ", a.PatientName, a.AgeSex, a.PatientCode));
  // The word "admitted" is added only to a known date; otherwise the joined part would not be
  // empty and would print without a date.
  item(*s, "2", "Admission", joinNonEmpty(" · ", a.Number, a.Admitted.empty() ? "" : "admitted " + a.Admitted));
  item(*s, "3", "Bed and doctor", joinNonEmpty(" · ", a.Bed, a.Doctor));
  item(*s, "4", "Leaving at", a.LeavingAt);
  item(*s, "5", "Taken home by", joinNonEmpty(", ", a.Attendant, a.Relation));
  item(*s, "6", "Their reason for leaving, in their words", a.Reason);
  down(*s, 5);
  para(*s, "I, " + (a.Attendant.empty() ? std::string("the undersigned") : a.Attendant) + ", am taking " +
               a.PatientName + " home from this nursing home against the advice of " +
               (a.Doctor.empty() ? std::string("the treating doctor") : a.Doctor) +
               ". The doctor has told me, in a language I understand, why staying was advised and what may happen "
               "if the patient leaves now — that the illness may become worse and may endanger life. I take the "
               "patient of my own will, and the nursing home and its doctors are not responsible for what follows "
               "from leaving before the treatment is complete.");
  down(*s, 2);
  para(*s, "Should the patient need care again, they will be seen. Bills not yet settled do not keep the patient here.");
  signature(*s,
            "Signature or thumb impression of the patient, or of the attendant taking them · with the date and time",
            a.Attendant);
  // The form's data has no witness, so the name is passed empty.
  signature(*s, "Witness — name and signature", "");
  signature(*s, "Doctor who explained the risks", a.Doctor);
  return s;
}

Doc AgainstAdviceSheet(const AgainstAdvice& a) {
  auto s = drawAgainstAdvice(a);
  return output(*s->doc, safe("against-advice-" + a.Number) + ".pdf");
}

std::unique_ptr<Sheet> drawSummary(const SummarySheet& p) {
  auto s = newSheet(p.PatientCode, p.Paper);
  s->header("PATIENT SUMMARY", p.PatientCode, p.Printed);
  // Says outright that a fact is missing, where an empty answer would look like a blank to fill
  // in.
  auto recorded = [](const std::string& v) { return v.empty() ? std::string("None recorded") : v; };
  section(*s, "Standing facts", "as recorded at this clinic");
  item(*s, "", "Patient", joinNonEmpty(" · ", p.PatientName, p.AgeSex, p.PatientCode));
  item(*s, "", "Phone", recorded(p.Phone));
  item(*s, "", "Blood group", recorded(p.BloodGroup));
  item(*s, "", "Allergies", recorded(p.Allergies));
  item(*s, "", "Chronic conditions", recorded(p.Chronic));
  down(*s, 3);
  // Refers to the vectors in `p`, which outlive the loop, so no entries are copied.
  struct List {
    const std::vector<SummaryLine>& lines;
    std::string_view title, subtitle;
  };
  for (const List& l : {List{p.Problems, "Problem list", "from past diagnoses, commonest first"},
                        List{p.Medicines, "Medicines tried before", "latest course first"},
                        List{p.Results, "Results over time", "numeric results, oldest first"}}) {
    // An empty list loses its heading too, unlike the timeline below, which keeps its heading and
    // says that nothing is recorded.
    if (l.lines.empty()) continue;
    section(*s, l.title, l.subtitle);
    for (const auto& e : l.lines) item(*s, "", e.Label, e.Value);
    down(*s, 3);
  }
  // The count comes from `Visits`, not from the length of `Timeline`, so the two can differ. 1
  // gives "1 visit", 0 gives "0 visits".
  section(*s, "Timeline", (p.Visits == 1 ? std::string("1 visit") : fmt::format("{} visits", p.Visits)) +
                              " · newest first");
  if (p.Timeline.empty()) item(*s, "", "Nothing recorded yet", "—");
  for (const auto& e : p.Timeline) item(*s, "", e.Label, e.Value);
  return s;
}

Doc PatientSummarySheet(const SummarySheet& p) {
  auto s = drawSummary(p);
  return output(*s->doc, safe("summary-" + p.PatientCode) + ".pdf");
}

}  // namespace sv::pdf
