// The casualty case sheet, the against-advice form and the patient summary, read off the display
// list and from the written file.
#include <gtest/gtest.h>

#include <algorithm>

#include "pdf/care_sheets.hpp"
#include "pdf/form_steps.hpp"
#include "peers.hpp"
#include "support.hpp"

namespace sv::pdf {
namespace {

using test::answerOf;
using test::exactly;
using test::itemBox;
using test::itemsOf;
using test::textStarting;
using test::textWidth;
using test::texts;

// A poisoning brought in by a neighbour, medico-legal, closed on discharge.
CaseSheet closedCase() {
  // Tests take this record and empty or overwrite single fields. ClosedAt matters most: filled it
  // gives the closing note, empty it gives the open banner.
  CaseSheet c;
  c.Paper = test::paper();
  c.Token = "E-001";
  c.Printed = "Printed 5 Mar 2026, 11:30 AM";
  c.PatientName = "Unknown male";
  c.PatientCode = "P-000124";
  c.AgeSex = "30 M";
  c.CaseType = "Poisoning";
  c.BroughtBy = "Neighbour";
  c.Arrived = "5 Mar 2026, 9:05 AM";
  c.Left = "5 Mar 2026, 11:00 AM";
  c.Doctor = "Dr Anil Rao";
  c.Nurse = "Sr Mary";
  c.OnArrival = "Drowsy, pupils constricted";
  c.Treatment = "Gastric lavage";
  c.Outcome = "Discharged";
  c.IsMLC = true;
  // These answer items 9 to 11, which are expected on the sheet only while IsMLC is true.
  c.PoliceStation = "Town PS";
  c.MLCNumber = "MLC/26/7";
  c.IntimatedAt = "5 Mar 2026, 9:30 AM";
  c.ClosedAt = "5 Mar 2026, 11:00 AM";
  return c;
}

// The name printed over a signature line whose label begins so: the bold text 3.8 mm over the
// label at the middle of the width; empty when there is none.
std::string nameOver(const Page& page, std::string_view label) {
  // The label is matched by its beginning, so more words may follow it on the sheet. A missing
  // label is recorded as a failure here, so an empty result that a caller expects cannot hide a
  // signature line that was never drawn.
  auto* l = textStarting(page, label);
  if (!l) {
    ADD_FAILURE() << "no signature " << label;
    return "";
  }
  // The name is found by place, not by content: x at the left margin of 16 plus half the text
  // width, y 3.8 above the label's own. Both are compared within 1e-9 because they are sums of
  // doubles. The first bold match is returned.
  for (auto* t : texts(page))
    if (std::abs(t->x - (16 + textWidth / 2)) < 1e-9 && std::abs(t->y - (l->y - 3.8)) < 1e-9 && t->bold) return t->text;
  return "";
}

TEST(CaseSheet, OpenCaseHasTheBannerAndNoClosingNoteAndAClosedOneTheReverse) {
  const std::string open = "OPEN — the case is still in progress. The sheet locks when it closes.";
  // Kept whole although the sheet may wrap it: the first drawn line is checked below as a
  // beginning of this sentence.
  const std::string closing =
      "Closed 5 Mar 2026, 11:00 AM. This case sheet cannot be edited after closing and is retained for ten years.";
  for (bool closed : {false, true}) {
    auto c = closedCase();
    // An open case has neither a closing time nor an outcome. The comma keeps both assignments
    // under the one condition.
    if (!closed) c.ClosedAt = "", c.Outcome = "";
    auto s = drawCaseSheet(c);
    // The page is a reference into the document that s holds, so s must outlive each use of page
    // and of the items found on it.
    auto& page = s->doc->finish()[0];
    auto* banner = exactly(page, open);
    EXPECT_EQ(banner != nullptr, !closed);
    if (banner) {
      EXPECT_EQ(banner->colour, bannerInk);
      EXPECT_EQ(banner->align, Align::Centre);
      auto fills = itemsOf<RectItem>(page);
      // The band has to share the text's y, span the full text width and be 6 high; a fill of the
      // right colour elsewhere does not count.
      EXPECT_TRUE(std::any_of(fills.begin(), fills.end(), [&](auto* r) {
        return r->fillColour == bannerFill && r->y == banner->y && r->w == textWidth && r->h == 6;
      }));
      // Band height 6, then the gap of 3, then the 0.8 by which a section title sits below the top
      // of its section. With the banner at y = 50 the title would stand at 59.8.
      EXPECT_EQ(exactly(page, "Case sheet")->y, banner->y + 6 + 3 + 0.8) << "the section 3 mm under the band";
    }
    // The same record goes through the whole path to a written file here, so the wording is
    // checked in the extracted text as well as on the display list.
    auto text = test::pageText(CaseSheetPDF(c));
    // For a closed case the first "Closed " in the file must be the one that starts the note; for
    // an open case there must be none, which find reports as npos.
    EXPECT_EQ(text.find("Closed "), closed ? text.find("Closed 5 Mar 2026") : std::string::npos);
    auto* note = textStarting(page, "Closed ");
    EXPECT_EQ(note != nullptr, closed);
    auto* doctor = textStarting(page, "Attending doctor — signature");
    // Ends the test here when the line is missing, since doctor is dereferenced further down.
    ASSERT_NE(doctor, nullptr);
    EXPECT_EQ(nameOver(page, "Attending doctor — signature"), "Dr Anil Rao");
    if (note) {
      EXPECT_TRUE(closing.starts_with(note->text)) << note->text;
      // y grows down the page, so the smaller value is the higher item.
      EXPECT_LT(note->y, doctor->y) << "the note stands above the doctor's line";
      EXPECT_EQ(note->colour, mutedColour);
    }
    for (auto want : {"CASUALTY CASE SHEET", "E-001", "Printed 5 Mar 2026, 11:30 AM", "E-001 · Page 1 of 1"})
      EXPECT_NE(text.find(want), std::string::npos) << want;
  }
}

// Each case overwrites the fixture's outcome, leaving time and medico-legal flag, then reads the
// answers back by item number. Items 1 and 5 must stay the same throughout, as none of the cases
// touches their fields.
TEST(CaseSheet, ItemsJoinTheirPartsAndOnlyAMedicoLegalCaseHasItemsNineToEleven) {
  struct Case {
    std::string what;
    bool mlc;
    // The last string is what item 8 must read. Outcome and leaving time are joined by " · ", and
    // an empty part takes its separator with it: no outcome leaves the bare time, and neither
    // leaves no text at all.
    std::string outcome, left, eight;
  } cases[] = {
      {"closed medico-legal", true, "Discharged", "5 Mar 2026, 11:00 AM", "Discharged · 5 Mar 2026, 11:00 AM"},
      {"open, left", false, "", "5 Mar 2026, 11:00 AM", "5 Mar 2026, 11:00 AM"},
      {"open, still here", false, "", "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sheet = closedCase();
    sheet.IsMLC = c.mlc, sheet.Outcome = c.outcome, sheet.Left = c.left;
    // Keeps the record consistent: a case without an outcome is still open, so it must not carry a
    // closing time.
    if (c.outcome.empty()) sheet.ClosedAt = "";
    auto s = drawCaseSheet(sheet);
    auto& pages = s->doc->finish();
    auto& page = pages[0];
    // Gives only the first line of an answer, and an empty string when the item has no answer
    // text, so a blank item can be compared like the others.
    auto answer = [&](std::string_view n) {
      auto lines = answerOf(pages, n);
      return lines.empty() ? std::string() : lines[0]->text;
    };
    EXPECT_EQ(answer("1"), "Unknown male · 30 M · P-000124");
    EXPECT_EQ(answer("5"), "Dr Anil Rao · Sr Mary");
    EXPECT_EQ(answer("8"), c.eight);
    if (c.eight.empty()) {
      // A line to write on in the answer column instead.
      auto box = itemBox(pages, "8");
      auto rules = itemsOf<LineItem>(page);
      // The answer column runs from x = 104 to the right edge of the text. The rule must lie
      // strictly inside the item's box, so the borders between items are not taken for it.
      EXPECT_TRUE(std::any_of(rules.begin(), rules.end(), [&](auto* l) {
        return l->x1 == 104 && l->x2 == 16 + textWidth && l->y1 > box.top && l->y1 < box.top + box.height;
      }));
    }
    EXPECT_EQ(exactly(page, "Medico-legal") != nullptr, c.mlc);
    for (auto n : {"9", "10", "11"}) {
      bool found = false;
      // Item numbers are drawn at the left margin, x = 16. Without that condition a "9" or "10"
      // printed elsewhere on the page would count as an item.
      for (auto* t : texts(page)) found |= t->text == n && t->x == 16;
      EXPECT_EQ(found, c.mlc) << n;
    }
    if (c.mlc) {
      EXPECT_EQ(answer("9"), "Town PS");
      EXPECT_EQ(answer("10"), "MLC/26/7");
      EXPECT_NE(exactly(page, "accidents, poisoning, assault, burns"), nullptr);
    }
  }
  auto c = closedCase();
  EXPECT_EQ(CaseSheetPDF(c).Filename, "case-sheet-E-001.pdf");
  // Neither a space nor a slash may reach the file name; each turns into a hyphen, so "E 2/3"
  // gives "E-2-3".
  c.Token = "E 2/3";
  EXPECT_EQ(CaseSheetPDF(c).Filename, "case-sheet-E-2-3.pdf");
}

// Meena's son taking her home from bed 4 against Dr Rao's advice.
AgainstAdvice leaving() {
  AgainstAdvice a;
  a.Paper = test::paper();
  a.Number = "ADM-2026-0042";
  a.Printed = "5 Mar 2026";
  a.PatientName = "Meena Iyer";
  a.PatientCode = "P-000123";
  a.AgeSex = "64 F";
  a.Bed = "Bed 4 · General ward";
  a.Doctor = "Dr Anil Rao";
  a.Admitted = "3 Mar 2026, 10:15 AM";
  a.LeavingAt = "5 Mar 2026, 6:00 PM";
  // Attendant and relation are joined in item 5, and the attendant is also named in the
  // declaration and over the signature line.
  a.Attendant = "Ravi Iyer";
  a.Relation = "son";
  a.Reason = "We want to take her to our home town";
  return a;
}

// Each case runs twice: through the written file for the wording of the declaration, and through
// the display list for the names over the signature lines and the numbered answers.
TEST(AgainstAdvice, DeclarationAndSignaturesNameWhoIsRecordedAndTheWitnessNever) {
  struct Case {
    std::string attendant, doctor, begins, against, taken;
  } cases[] = {
      {"Ravi Iyer", "Dr Anil Rao", "I, Ravi Iyer, am taking Meena Iyer home", "against the advice of Dr Anil Rao.",
       "Ravi Iyer, son"},
      {"", "Dr Anil Rao", "I, the undersigned, am taking Meena Iyer home", "against the advice of Dr Anil Rao.", "son"},
      {"Ravi Iyer", "", "I, Ravi Iyer, am taking ", "against the advice of the treating doctor.", "Ravi Iyer, son"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.attendant + "/" + c.doctor);
    auto a = leaving();
    a.Attendant = c.attendant, a.Doctor = c.doctor;
    auto doc = AgainstAdviceSheet(a);
    EXPECT_EQ(doc.Filename, "against-advice-ADM-2026-0042.pdf");
    // The declaration as one text, from pdftotext without the layout's line breaks.
    std::string flat;
    // A line break may fall anywhere in the declaration, so each one becomes a space before
    // phrases are searched for.
    for (char ch : test::peer(doc, "pdftotext -enc UTF-8", "-")) flat += ch == '\n' ? ' ' : ch;
    // Takes the first "I, " of the whole text as the start of the declaration. Wording printed
    // earlier with the same characters would move the match and fail the comparison below.
    const auto at = flat.find("I, ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(flat.substr(at, c.begins.size()), c.begins) << flat;
    EXPECT_NE(flat.find(c.against), std::string::npos) << flat;
    EXPECT_NE(flat.find("responsible for what follows from leaving before the treatment is complete."),
              std::string::npos);
    EXPECT_NE(flat.find("Bills not yet settled do not keep the patient here."), std::string::npos);

    auto s = drawAgainstAdvice(a);
    auto& pages = s->doc->finish();
    auto& page = pages[0];
    // With no attendant recorded the line stays bare for a hand signature: the declaration's "the
    // undersigned" must not be printed over it.
    EXPECT_EQ(nameOver(page, "Signature or thumb impression"), c.attendant);
    // Expected empty in all cases, so a name taken by mistake from the attendant or the doctor is
    // caught.
    EXPECT_EQ(nameOver(page, "Witness — name and signature"), "");
    EXPECT_EQ(nameOver(page, "Doctor who explained the risks"), c.doctor);
    // Without an attendant the answer is just "son", with no comma left in front.
    EXPECT_EQ(answerOf(pages, "5")[0]->text, c.taken);
    EXPECT_EQ(answerOf(pages, "2")[0]->text, "ADM-2026-0042 · admitted 3 Mar 2026, 10:15 AM");
    EXPECT_NE(exactly(page, "LEAVING AGAINST MEDICAL ADVICE"), nullptr);
  }
}

// Sunita's summary with one entry in each list.
SummarySheet summary() {
  SummarySheet p;
  p.Paper = test::paper();
  p.Printed = "5 Mar 2026, 9:07 AM";
  p.PatientName = "Sunita Devi";
  p.PatientCode = "P-000123";
  p.AgeSex = "41 F";
  p.Phone = "98220 00000";
  p.BloodGroup = "B+";
  p.Allergies = "Penicillin";
  p.Chronic = "Diabetes";
  // Deliberately unlike the single timeline entry below: the subtitle "3 visits" must come from
  // this number and not from the length of the list.
  p.Visits = 3;
  // Each entry is a label and the value drawn beside it in the answer column.
  p.Problems = {{"Fever", "3 times"}};
  p.Medicines = {{"Paracetamol 650 mg", "Feb 2026 · 3 days"}};
  p.Results = {{"HbA1c", "7.2 % · Jan 2026"}};
  p.Timeline = {{"2 Mar 2026", "Visit · Dr Anil Rao · Fever"}};
  return p;
}

// The answer drawn beside a label of an unnumbered item: the text at the answer column on the
// label's line; empty when none.
std::string answerBeside(const Page& page, std::string_view label) {
  auto* l = exactly(page, label);
  if (!l) {
    ADD_FAILURE() << "no label " << label;
    return "";
  }
  // Label and answer must have exactly the same y. Only the column start at x = 104 tells the
  // answer from other text on that line.
  for (auto* t : texts(page))
    if (t->x == 104 && t->y == l->y) return t->text;
  return "";
}

// The two kinds of emptiness differ: a missing fact is still printed, with words saying so, while
// an empty list removes its heading as well.
TEST(PatientSummary, EmptyFactsReadNoneRecordedAndEmptyListsLeaveTheirSectionsOut) {
  auto p = summary();
  p.Allergies = "", p.BloodGroup = "";
  p.Problems.clear(), p.Medicines.clear(), p.Results.clear();
  auto s = drawSummary(p);
  auto& page = s->doc->finish()[0];
  EXPECT_EQ(answerBeside(page, "Allergies"), "None recorded");
  EXPECT_EQ(answerBeside(page, "Blood group"), "None recorded");
  EXPECT_EQ(answerBeside(page, "Chronic conditions"), "Diabetes");
  EXPECT_EQ(answerBeside(page, "Patient"), "Sunita Devi · 41 F · P-000123");
  for (auto gone : {"Problem list", "Medicines tried before", "Results over time"})
    EXPECT_EQ(exactly(page, gone), nullptr) << gone;

  auto full = drawSummary(summary());
  auto& all = full->doc->finish()[0];
  struct Want {
    std::string title, subtitle, label, value;
  } wants[] = {
      {"Standing facts", "as recorded at this clinic", "Allergies", "Penicillin"},
      {"Problem list", "from past diagnoses, commonest first", "Fever", "3 times"},
      {"Medicines tried before", "latest course first", "Paracetamol 650 mg", "Feb 2026 · 3 days"},
      {"Results over time", "numeric results, oldest first", "HbA1c", "7.2 % · Jan 2026"},
      {"Timeline", "3 visits · newest first", "2 Mar 2026", "Visit · Dr Anil Rao · Fever"},
  };
  // Each title must lie lower than the one before it. This compares y alone, which works because
  // all five are looked up on the first page.
  double last = 0;
  for (auto& want : wants) {
    auto* title = exactly(all, want.title);
    ASSERT_NE(title, nullptr) << want.title;
    EXPECT_EQ(title->colour, accentColour("teal"));
    auto* subtitle = exactly(all, want.subtitle);
    ASSERT_NE(subtitle, nullptr) << want.subtitle;
    // The subtitle shares the title's line instead of taking one of its own.
    EXPECT_EQ(subtitle->y, title->y);
    EXPECT_GT(title->y, last) << "in order";
    last = title->y;
    EXPECT_EQ(answerBeside(all, want.label), want.value) << want.label;
  }
}

TEST(PatientSummary, TimelineCountsItsVisits) {
  struct Case {
    // Zero takes the plural and only one takes the singular.
    int visits;
    bool empty;
    std::string subtitle;
  } cases[] = {
      {0, true, "0 visits · newest first"},
      {1, false, "1 visit · newest first"},
      {2, false, "2 visits · newest first"},
  };
  for (auto& c : cases) {
    auto p = summary();
    p.Visits = c.visits;
    // Unlike the other lists, an empty timeline keeps its heading and gets a placeholder row with
    // a dash for its value.
    if (c.empty) p.Timeline.clear();
    auto s = drawSummary(p);
    auto& page = s->doc->finish()[0];
    EXPECT_NE(exactly(page, c.subtitle), nullptr) << c.subtitle;
    EXPECT_EQ(exactly(page, "Nothing recorded yet") != nullptr, c.empty);
    if (c.empty) EXPECT_EQ(answerBeside(page, "Nothing recorded yet"), "—");
  }
  auto doc = PatientSummarySheet(summary());
  EXPECT_EQ(doc.Filename, "summary-P-000123.pdf");
  auto text = test::pageText(doc);
  for (auto want : {"PATIENT SUMMARY", "P-000123 · Page 1 of 1", "5 Mar 2026, 9:07 AM"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
}

}  // namespace
}  // namespace sv::pdf
