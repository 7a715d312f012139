// The prescription sheet, read off the display list and from the written file.
#include <gtest/gtest.h>

#include <algorithm>

#include "pdf/rx_sheet.hpp"
#include "peers.hpp"
#include "support.hpp"

namespace sv::pdf {
namespace {

using test::exactly;
using test::itemsOf;
using test::textStarting;
using test::texts;

// Dr Rao's prescription for Sunita of two medicines, with every block filled.
RxSheet rx() {
  RxSheet r;
  // The tests below count on a 16 mm side margin: A4 paper leaves 210 - 32 = 178 mm for content
  // and A5 leaves 148 - 32 = 116 mm.
  r.Paper = test::paper();
  r.DoctorBlock = true;
  r.Doctor = "Dr Anil Rao";
  r.DoctorQuals = "MBBS, MD";
  r.DoctorReg = "Reg. MMC 4567";
  r.PatientName = "Sunita Devi";
  r.PatientCode = "P-000123";
  r.AgeSex = "41 F";
  r.Date = "5 Mar 2026";
  r.Token = "T-007";
  r.Vitals = "BP 120/80 · Pulse 72";
  r.Diagnosis = "Fever (R50.9)";
  // Each line is name, how to take it, days. ORS leaves the last two blank, so the sheet is also
  // drawn with a medicine that has a name and nothing else.
  r.Lines = {{"Paracetamol 650 mg", "TDS · after food", "3 days"}, {"ORS", "", ""}};
  r.Investigations = {"CBC"};
  r.Outside = {"Chest X-ray"};
  r.Advice = "Plenty of fluids";
  r.Review = "Tue 12 Mar 2026";
  return r;
}

// The three right-hand lines of the header: at 16 + 0.62 w, 0.38 w wide, near the top (the
// footer's page count has the same column at the bottom).
std::vector<std::string> headerLines(const Page& page, double w) {
  // Texts are kept in the order in which the page holds them, so comparing the result with a list
  // checks the order too. For w = 178 the column starts at 126.36 and is 67.64 wide. Positions are
  // computed fractions, hence the tolerance rather than ==.
  std::vector<std::string> out;
  for (auto* t : texts(page))
    if (std::abs(t->x - (16 + 0.62 * w)) < 1e-9 && std::abs(t->w - 0.38 * w) < 1e-9 && t->y < 40)
      out.push_back(t->text);
  return out;
}

TEST(PrescriptionSheet, HeaderShowsTheDoctorOnlyWhenTheBlockIsWantedAndThereIsADoctor) {
  // Both the flag and a name are needed for the doctor's lines. If either is missing, the same
  // three places show the title, the patient code and the date, so the column does not go blank.
  struct Case {
    bool block;
    std::string doctor;
    std::vector<std::string> lines;
  } cases[] = {
      {true, "Dr Anil Rao", {"Dr Anil Rao", "MBBS, MD", "Reg. MMC 4567"}},
      {true, "", {"PRESCRIPTION", "P-000123", "5 Mar 2026"}},
      {false, "Dr Anil Rao", {"PRESCRIPTION", "P-000123", "5 Mar 2026"}},
  };
  for (auto& c : cases) {
    auto r = rx();
    r.DoctorBlock = c.block, r.Doctor = c.doctor;
    // s has to outlive the page: finish() returns a reference, and the texts found on a page are
    // pointers.
    auto s = drawPrescription(r);
    EXPECT_EQ(headerLines(s->doc->finish()[0], 178), c.lines) << c.block << " " << c.doctor;
  }
}

TEST(PrescriptionSheet, PatientLineLeavesOutWhatIsBlank) {
  // A blank part takes its separator with it. Without age and token, "Sunita Devi · 41 F ·
  // P-000123" becomes "Sunita Devi · P-000123", with no doubled dot, and the right part ends after
  // the date.
  struct Case {
    std::string ageSex, token, left, right;
  } cases[] = {
      {"41 F", "T-007", "Sunita Devi · 41 F · P-000123", "5 Mar 2026 · Token T-007"},
      {"", "", "Sunita Devi · P-000123", "5 Mar 2026"},
  };
  for (auto& c : cases) {
    auto r = rx();
    r.AgeSex = c.ageSex, r.Token = c.token;
    auto s = drawPrescription(r);
    auto& page = s->doc->finish()[0];
    auto* left = exactly(page, c.left);
    auto* right = exactly(page, c.right);
    ASSERT_NE(left, nullptr) << c.left;
    ASSERT_NE(right, nullptr) << c.right;
    // 106.8 mm and 71.2 mm add up to the full 178, so the two parts can share one line without
    // overlapping.
    EXPECT_DOUBLE_EQ(left->w, 0.6 * 178);
    EXPECT_DOUBLE_EQ(right->w, 0.4 * 178);
    EXPECT_EQ(right->align, Align::Right);
    EXPECT_EQ(right->y, left->y);
    EXPECT_EQ(left->sizePt, 8);
  }
}

TEST(PrescriptionSheet, WithoutMedicinesSaysSoUnderRxAndKeepsTheOtherBlocks) {
  auto r = rx();
  // Just the medicines go; the other fields keep their values, so a block missing further down
  // would be the fault of the empty list.
  r.Lines.clear();
  auto s = drawPrescription(r);
  auto& page = s->doc->finish()[0];
  auto* heading = exactly(page, "Rx");
  auto* none = exactly(page, "No medicines prescribed.");
  ASSERT_NE(heading, nullptr);
  ASSERT_NE(none, nullptr);
  EXPECT_DOUBLE_EQ(none->y, heading->y + 6);
  EXPECT_EQ(none->colour, mutedColour);
  EXPECT_EQ(heading->sizePt, 12);
  EXPECT_TRUE(heading->bold);
  // From here the text comes out of the written file, which shows that the blocks reach the PDF
  // and not just the display list.
  auto text = test::pageText(PrescriptionSheet(r));
  for (auto want : {"Diagnosis", "Fever (R50.9)", "Investigations — done here", "CBC", "Advised outside", "Chest X-ray",
                    "Advice", "Plenty of fluids", "Tue 12 Mar 2026 — please bring your reports."})
    EXPECT_NE(text.find(want), std::string::npos) << want;
  // The counter-check: a prescription with medicines must not carry the sentence.
  EXPECT_EQ(test::pageText(PrescriptionSheet(rx())).find("No medicines prescribed."), std::string::npos);
}

TEST(PrescriptionSheet, MedicineLinesCutLongNamesAndLeaveAnEmptyDaysBlank) {
  const std::string sixty = "Amoxicillin and clavulanate potassium 625 mg tablets, strips";
  // The cut depends on the exact length, so the sample is checked first. Sixty characters print
  // whole; a longer name keeps at most 59 and gets "…" as the sixtieth.
  ASSERT_EQ(sixty.size(), 60u);
  const std::string seventyFive = sixty.substr(0, 59) + std::string(16, 'z');
  struct Case {
    std::string drug, shown;
  } cases[] = {
      {sixty, sixty},
      {seventyFive, sixty.substr(0, 59) + "…"},
      // Spaces before the cut are not kept before "…".
      {std::string(58, 'a') + "  bbbbbbbbbbbbbbb", std::string(58, 'a') + "…"},
  };
  for (auto& c : cases) {
    auto r = rx();
    // The first medicine has days but no "how", the second a "how" but no days. The first
    // therefore takes a single line, which fixes where the second one must start.
    r.Lines = {{c.drug, "", "5 days"}, {"ORS", "after each loose stool", ""}};
    auto s = drawPrescription(r);
    auto& page = s->doc->finish()[0];
    auto* drug = exactly(page, c.shown);
    ASSERT_NE(drug, nullptr) << c.shown;
    EXPECT_TRUE(drug->bold);
    EXPECT_EQ(drug->sizePt, 8.5);
    EXPECT_DOUBLE_EQ(drug->w, 0.78 * 178);
    auto* days = exactly(page, "5 days");
    ASSERT_NE(days, nullptr);
    EXPECT_EQ(days->y, drug->y);
    EXPECT_EQ(days->align, Align::Right);
    // The days begin where the name's column ends, at 16 + 138.84 = 154.84 mm.
    EXPECT_DOUBLE_EQ(days->x, 16 + 0.78 * 178);
    // The second medicine: nothing in its right part, its "how" under it.
    auto* ors = exactly(page, "ORS");
    ASSERT_NE(ors, nullptr);
    // One text line of 4.6 mm and a gap of 1.2 mm put the next medicine 5.8 mm lower. A "how"
    // under the first name would push it down further.
    EXPECT_DOUBLE_EQ(ors->y, drug->y + 4.6 + 1.2);
    for (auto* t : texts(page)) EXPECT_FALSE(t->y == ors->y && t != ors) << t->text;
    auto* how = exactly(page, "after each loose stool");
    ASSERT_NE(how, nullptr);
    EXPECT_DOUBLE_EQ(how->y, ors->y + 4.6);
    EXPECT_EQ(how->colour, mutedColour);
  }
}

TEST(PrescriptionSheet, OnA5EveryColumnKeepsItsShareOfTheNarrowerWidthAndItsSize) {
  auto r = rx();
  r.Paper.Size = "A5";
  auto s = drawPrescription(r);
  auto& page = s->doc->finish()[0];
  // 148 mm of A5 less 16 mm on both sides.
  const double w = 116;
  struct Want {
    std::string text;
    double x, width, size;
  } wants[] = {
      {"Sunita Devi · 41 F · P-000123", 16, 0.6 * w, 8},
      {"5 Mar 2026 · Token T-007", 16 + 0.6 * w, 0.4 * w, 8},
      {"Paracetamol 650 mg", 16, 0.78 * w, 8.5},
      {"3 days", 16 + 0.78 * w, 0.22 * w, 8},
      {"BP 120/80 · Pulse 72", 16, w, 7.5},
      {"Advice", 16, w, 8},
  };
  // Columns scale while type sizes do not. The name gets 0.78 × 116 = 90.48 mm instead of 138.84,
  // so the days start at 106.48, yet the name is still set at 8.5 pt.
  for (auto& want : wants) {
    auto* t = exactly(page, want.text);
    ASSERT_NE(t, nullptr) << want.text;
    EXPECT_NEAR(t->x, want.x, 1e-9) << want.text;
    EXPECT_NEAR(t->w, want.width, 1e-9) << want.text;
    EXPECT_EQ(t->sizePt, want.size) << want.text;
  }
  auto doc = PrescriptionSheet(r);
  auto info = test::pdfInfo(doc);
  // A5 in points: 148 / 25.4 × 72 = 419.53 and 210 / 25.4 × 72 = 595.28.
  EXPECT_NEAR(info.width, 419.53, 0.1);
  EXPECT_NEAR(info.height, 595.28, 0.1);
}

TEST(PrescriptionSheet, ANameWiderThanItsColumnPrintsWholeWithTheDaysUnderIt) {
  // Sixty characters of Mono at 8.5 pt are wider than 0.78 of the A5 width.
  const std::string sixty(60, 'M');
  for (std::string size : {"A4", "A5"}) {
    auto r = rx();
    r.Paper.Size = size;
    // Sixty characters is the longest name that is not shortened, so this is the widest case by
    // count, and it has to be solved by moving the days and not by cutting the name.
    r.Lines = {{sixty, "", "10 days"}};
    auto s = drawPrescription(r);
    auto& page = s->doc->finish()[0];
    auto* drug = exactly(page, sixty);
    auto* days = exactly(page, "10 days");
    ASSERT_NE(drug, nullptr) << size;
    ASSERT_NE(days, nullptr) << size;
    // On A4 the days stand beside the name; on A5 under it, on a line of their own.
    EXPECT_EQ(days->y == drug->y, size == "A4") << size;
    EXPECT_GE(days->y, drug->y) << size;
  }
}

TEST(PrescriptionSheet, SignatureImageStandsOnTheLineFromTheMiddleOfTheWidth) {
  // A picture is drawn when its bytes decode and its type is accepted. The GIF case holds a good
  // PNG, so there the declared type alone rules it out; the huge one declares 30000 by 30000
  // pixels.
  struct Case {
    std::string what, bytes, type;
    bool drawn;
  } cases[] = {
      {"png", test::png(60, 20), "PNG", true},
      {"corrupt png", test::png(60, 20).substr(0, 40), "PNG", false},
      {"not an image", "signature", "JPG", false},
      {"another format", test::png(60, 20), "GIF", false},
      {"huge declared size", test::png(4, 4, 255, 30000, 30000), "PNG", false},
      {"none", "", "PNG", false},
  };
  for (std::string size : {"A4", "A5"})
    for (auto& c : cases) {
      SCOPED_TRACE(c.what + " on " + size);
      auto r = rx();
      r.Paper.Size = size;
      r.Signature = c.bytes, r.SignatureType = c.type;
      auto s = drawPrescription(r);
      // A signature that cannot be used must leave the document free of errors, since the rest of
      // the prescription still has to print.
      ASSERT_TRUE(s->doc->ok());
      auto& page = s->doc->finish()[0];
      const double w = size == "A5" ? 116 : 178;
      // The signature line: ink, from the middle to the right edge; the name under it.
      auto lines = itemsOf<LineItem>(page);
      // The rule is found by its colour and both ends, 105 to 194 mm on A4 and 74 to 132 mm on A5.
      // Its height depends on the blocks above, so everything below is measured from it.
      auto line = std::find_if(lines.begin(), lines.end(), [&](auto* l) {
        return l->colour == inkColour && std::abs(l->x1 - (16 + w / 2)) < 1e-9 && std::abs(l->x2 - (16 + w)) < 1e-9;
      });
      ASSERT_NE(line, lines.end());
      auto under = texts(page);
      auto name = std::find_if(under.begin(), under.end(), [&](auto* t) {
        return std::abs(t->y - ((*line)->y1 + 0.8)) < 1e-9 && std::abs(t->x - (16 + w / 2)) < 1e-9;
      });
      ASSERT_NE(name, under.end());
      EXPECT_EQ((*name)->text, "Dr Anil Rao");
      auto* label = exactly(page, "MBBS, MD · Reg. MMC 4567");
      ASSERT_NE(label, nullptr);
      EXPECT_NEAR(label->y, (*name)->y + 3.8, 1e-9);
      auto images = itemsOf<ImageItem>(page);
      ASSERT_EQ(images.size(), c.drawn ? 1u : 0u);
      if (c.drawn) {
        EXPECT_EQ(images[0]->name, "signature");
        EXPECT_NEAR(images[0]->x, 16 + w / 2, 1e-9);
        EXPECT_DOUBLE_EQ(images[0]->h, 8);
        // The height is fixed at 8 mm and the width follows the picture's shape: 60 by 20 pixels
        // is 3 to 1, so 24 mm.
        EXPECT_DOUBLE_EQ(images[0]->w, 24);
        // The top lies 7.5 mm above the line, so a picture 8 mm high reaches 0.5 mm below it and
        // seems to stand on the line.
        EXPECT_NEAR(images[0]->y, (*line)->y1 - 9 + 1.5, 1e-9);
      }
      auto doc = PrescriptionSheet(r);
      // pdfimages lists each picture as "image", a soft mask beside it as "smask".
      const auto list = test::peer(doc, "pdfimages -list");
      // The spaces around the word match the type column, so a soft mask on its own would not
      // count as a picture.
      EXPECT_EQ(list.find(" image ") != std::string::npos, c.drawn) << list;
    }
}

TEST(PrescriptionSheet, FileIsNamedAfterThePatientCodeAndTheDate) {
  // Spaces and the slash turn into hyphens, so a code such as "P/7" cannot add a folder to the
  // name. An empty date also drops the hyphen before it.
  struct Case {
    std::string code, date, name;
  } cases[] = {
      {"P-000123", "5 Mar 2026", "prescription-P-000123-5-Mar-2026.pdf"},
      {"P/7", "", "prescription-P-7.pdf"},
  };
  for (auto& c : cases) {
    auto r = rx();
    r.PatientCode = c.code, r.Date = c.date;
    EXPECT_EQ(PrescriptionSheet(r).Filename, c.name);
  }
}

}  // namespace
}  // namespace sv::pdf
