/*
 * Fills in one form in a single pass down the page. drawFormF makes the sheet, then calls shared
 * drawing steps that each start where the one before stopped, so the order of the calls is the
 * order on paper. Blocks that belong together ask for their room first, which may start a new
 * page. FormF runs the same drawing and passes the document to output under a file name, so a
 * preview and the written form cannot differ in content.
 */
#include "pdf/form_f.hpp"

#include "pdf/form_steps.hpp"

namespace sv::pdf {
namespace {

// Text goes from the current x across the sheet's width, so the position must already be at the
// left text edge; down and signature both leave it there. The small font and muted colour stay set
// afterwards, which is harmless because the steps that follow choose their own.
void muted(Sheet& s, double size, double lineHeight, std::string_view text) {
  s.doc->setFont(s.body, false, size);
  s.doc->setTextColour(mutedColour);
  s.doc->paragraph(s.w, lineHeight, text);
}

}  // namespace

std::unique_ptr<Sheet> drawFormF(const FormFSheet& f) {
  auto s = newSheet("Form F " + f.Number, f.Paper);
  Document& d = *s->doc;
  s->header("PC&PNDT Act, 1994", "Form F " + f.Number, "Filled " + f.Filled);

  d.setFont(s->body, true, 10);
  d.setTextColour(inkColour);
  d.cell(s->w, 5, "FORM F", false, Next::NewLine, Align::Centre);
  d.setFont(s->body, false, 7.5);
  d.setTextColour(mutedColour);
  d.cell(s->w, 3.8, "[See proviso to Section 4(3), Rule 9(4) and Rule 10(1A)]", false, Next::NewLine, Align::Centre);
  d.setTextColour(inkColour);
  d.paragraph(s->w, 3.8,
              "Form for maintenance of record in case of prenatal diagnostic test / procedure by genetic clinic / "
              "ultrasound clinic / imaging centre",
              Align::Centre);
  down(*s, 3);

  section(*s, "Section A", "To be filled in for all diagnostic procedures / tests");
  item(*s, "1", "Name and complete address of the genetic clinic / ultrasound clinic / imaging centre",
       joinNonEmpty(", ", f.CentreName, f.CentreAddress));
  item(*s, "2", "Registration No. (under the PC&PNDT Act, 1994)", f.CentreReg);
  // The separator itself carries the words "Patient no.", so a name "A" and a code "12" print as
  // "A · Patient no. 12".
  item(*s, "3", "Patient's name", joinNonEmpty(" · Patient no. ", f.PatientName, f.PatientCode));
  item(*s, "4", "Age", f.Age);
  item(*s, "5", "Total number of living children, with the sex and age of each", f.Children);
  item(*s, "6", "Husband's / wife's / father's / mother's name", f.Relative);
  item(*s, "7", "Full postal address of the patient, with contact number", f.Address);
  item(*s, "8",
       "Referred by (full name and address of the doctor), or self-referral by the doctor conducting the procedure",
       f.ReferredBy);
  item(*s, "9", "Last menstrual period / weeks of pregnancy", f.LMP);

  down(*s, 2);
  section(*s, "Section B", "To be filled in for performing non-invasive diagnostic procedures / tests only");
  item(*s, "10", "Name of the doctor performing the procedure", joinNonEmpty(", ", f.Doctor, f.DoctorDetail));
  item(*s, "11", "Indication(s) for the diagnostic procedure", f.Indication);
  item(*s, "12", "Procedure carried out (non-invasive)", f.Procedure);
  // The declaration's date is the date of filling, also used in the header and beside the woman's
  // signature below; the procedure has its own date in DoneOn.
  item(*s, "13", "Date on which the declaration of the pregnant woman was obtained", f.Filled);
  item(*s, "14", "Date on which the procedure was carried out", f.DoneOn);
  item(*s, "15", "Result of the non-invasive procedure (the report in brief)", f.Result);
  // Written by hand: the form leaves them blank whatever was recorded.
  item(*s, "16", "The result of the prenatal diagnostic procedure was conveyed to — on —", "");
  item(*s, "17", "Any indication for MTP as per the abnormality detected", "");

  down(*s, 1);
  // Printed on every form; no field of FormFSheet switches it off.
  muted(*s, 7, 3.4,
        "Section C (invasive procedures) is not applicable: no invasive procedure is performed at this centre.");

  down(*s, 3);
  // Asked before the heading, since section itself asks for only 12 mm and could leave the title
  // at the foot of a page with the declaration on the next. The figure is fixed, not measured, so
  // longer wording needs a larger one.
  s->room(34);
  section(*s, "Declaration", "Of the person conducting the ultrasonography");
  // Without a doctor the sentence gets 22 underscores to write on, while the signature below
  // receives the empty name as it is.
  para(*s, "I, " + (f.Doctor.empty() ? std::string(22, '_') : f.Doctor) +
               ", declare that while conducting ultrasonography / image scanning on Ms. " + f.PatientName +
               ", I have neither detected nor disclosed the sex of her foetus to anybody in any manner.");
  signature(*s, "Name and signature of the person conducting ultrasonography / radiologist / registered medical practitioner",
            f.Doctor);

  down(*s, 3);
  // More than the first declaration asks for, because the thumb impression paragraph follows the
  // signature.
  s->room(44);
  section(*s, "Section D", "Declaration of the pregnant woman");
  para(*s, "I, Mrs. " + f.PatientName +
               ", declare that by undergoing ultrasonography I do not want to know the sex of my foetus.");
  signature(*s, "Signature / thumb impression of the pregnant woman · Date " + f.Filled, f.PatientName);
  auto blank = [](std::size_t n) { return std::string(n, '_'); };
  muted(*s, 7, 3.4,
        "In case of a thumb impression — identified by (name) " + blank(20) + "  age " + blank(4) + "  sex " +
            blank(4) + "  relation (if any) " + blank(12) + "  address and contact number " + blank(32) +
            "  signature of the person attesting " + blank(12) + "  date " + blank(8));

  // Without notes the heading is left out too. The 16 mm hold the 7 mm heading and a one-line note
  // of 5.8 mm; later notes ask for their own room in item.
  if (!f.Notes.empty()) {
    down(*s, 4);
    s->room(16);
    section(*s, "Corrections", "Dated notes — the form above is as first written");
    for (const auto& n : f.Notes) item(*s, "", n.At + " · " + n.By, n.Note);
  }

  down(*s, 4);
  // Three lines of 3.2 mm take 9.6 mm, which fits the 10 mm asked for.
  s->room(10);
  muted(*s, 6.5, 3.2,
        "The referral slip is kept with this form. The record is preserved for two years from the procedure (Rule "
        "9(6)), and a copy of the month's forms goes to the appropriate authority by the fifth of the following "
        "month (Rule 9(8)).");
  notice(*s);
  return s;
}

// The sheet owns the document, so it is held in s until output has returned.
Doc FormF(const FormFSheet& f) {
  auto s = drawFormF(f);
  return output(*s->doc, "Form-F-" + safe(f.Number) + ".pdf");
}

}  // namespace sv::pdf
