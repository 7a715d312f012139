// Form F and the sheet steps it brings, read off the display list and from the written file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "pdf/form_f.hpp"
#include "pdf/form_steps.hpp"
#include "peers.hpp"
#include "support.hpp"

namespace sv::pdf {
namespace {

using test::allTexts;
using test::answerOf;
using test::itemBox;
using test::itemsOf;
using test::Placed;
using test::texts;

// A dating scan at Asha Imaging, every field filled.
FormFSheet form() {
  // Items 16 and 17 still come out blank with this record, and it has no notes, so the form has no
  // corrections unless a test adds them.
  FormFSheet f;
  f.Paper = test::paper();
  // Holds a slash and a space on purpose: both must become hyphens in the file name but stay as
  // they are in the printed text.
  f.Number = "FF/2026 0042";
  f.Filled = "5 Mar 2026";
  f.CentreName = "Asha Imaging";
  f.CentreAddress = "12 MG Road, Pune";
  f.CentreReg = "PNDT/PUN/123";
  f.PatientName = "Sunita Devi";
  f.Age = "28";
  f.Children = "One daughter, 3 years";
  f.Relative = "Ramesh Kumar (husband)";
  f.Address = "4 Lane, Kothrud, Pune · 98220 00000";
  f.PatientCode = "P-000123";
  f.ReferredBy = "Dr Mehta, Kothrud";
  f.LMP = "12 weeks";
  f.Doctor = "Dr Anil Rao";
  f.DoctorDetail = "MD Radiology, MMC 4567";
  f.Indication = "Dating scan";
  f.Procedure = "Ultrasonography";
  f.DoneOn = "5 Mar 2026";
  f.Result = "Single live intrauterine foetus";
  return f;
}

// A result of n lines on A4: words of 30 letters, two of which never share a 90 mm line.
std::string resultOfLines(std::size_t n) {
  std::string out;
  // The letter changes from word to word and starts again after 26, so the same word comes back in
  // a long result. Three lines give a run of a, one of b and one of c.
  for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + std::string(30, char('a' + i % 26));
  return out;
}

// The first text that is the line, or that begins with it when it may wrap.
std::size_t indexOf(const std::vector<Placed>& all, std::string_view text, bool prefix = false) {
  // The search goes in drawing order, so comparing two results tells which text was drawn first. A
  // miss records a failure and returns 0, which is also the index of the first text, so read that
  // failure before any later one.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].text->text == text || (prefix && all[i].text->text.starts_with(text))) return i;
  ADD_FAILURE() << "no text " << text;
  return 0;
}

TEST(FormF, StatutoryWordingExtractsFromTheFileNamedAfterTheNumber) {
  auto doc = FormF(form());
  EXPECT_EQ(doc.Filename, "Form-F-FF-2026-0042.pdf");
  auto text = test::pageText(doc);
  // The page total is left out of the last string, so the check does not depend on how many pages
  // the form takes.
  for (auto s : {"FORM F", "[See proviso to Section 4(3), Rule 9(4) and Rule 10(1A)]",
                 "Section C (invasive procedures) is not applicable: no invasive procedure is performed at this centre.",
                 "Disclosure of the sex of the foetus is prohibited under law.",
                 "Beti Bachao, Beti Padhao — save the girl child, educate the girl child.", "PC&PNDT Act, 1994",
                 "Filled 5 Mar 2026", "Form F FF/2026 0042 · Page 1 of"})
    EXPECT_NE(text.find(s), std::string::npos) << s;
  auto f = form();
  // One backslash in the value; it is replaced in the file name just like the slash.
  f.Number = "7\\A";
  EXPECT_EQ(FormF(f).Filename, "Form-F-7-A.pdf");
}

// The declaration must read as a sentence in both cases, with a run of underscores to fill in by
// hand where no doctor is recorded.
TEST(FormF, EmptyDoctorLeavesBlanksInTheDeclarationAndNoNameOverTheLine) {
  struct Case {
    std::string doctor, declaration;
  } cases[] = {
      {"Dr Anil Rao", "I, Dr Anil Rao, declare"},
      {"", "I, ______________________, declare"},
  };
  for (auto& c : cases) {
    auto f = form();
    f.Doctor = c.doctor;
    auto s = drawFormF(f);
    auto all = allTexts(s->doc->finish());
    // Searched over all pages, since the declaration's page depends on how long the answers above
    // it are.
    auto declaration = std::find_if(all.begin(), all.end(), [](auto& p) { return p.text->text.starts_with("I, "); });
    ASSERT_NE(declaration, all.end());
    EXPECT_TRUE(declaration->text->text.starts_with(c.declaration)) << declaration->text->text;
    // What stands right after the declaration: the name over the line, then the line's label.
    auto next = declaration;
    while (next != all.end() && !next->text->text.starts_with("Name and signature")) ++next;
    ASSERT_NE(next, all.end());
    // The step back is valid because the declaration itself does not begin with the label, so next
    // has moved on by at least one. It relies on the name being drawn immediately before its
    // label.
    auto before = *(next - 1);
    if (c.doctor.empty()) {
      // x = 105 is where the right half of the 178 mm text width starts. With no doctor, the text
      // before the label is some other text, and it must not stand there.
      EXPECT_NE(before.text->x, 16 + 89) << "no name over the line, found " << before.text->text;
    } else {
      EXPECT_EQ(before.text->text, c.doctor);
      EXPECT_DOUBLE_EQ(before.text->x, 16 + 89);
      EXPECT_TRUE(before.text->bold);
    }
  }
}

TEST(FormF, EmptyAnswersAreLinesToWriteOnAtLeastEightHigh) {
  auto f = form();
  // Makes item 4 blank too, so a cleared field is checked beside the two items that are blank
  // anyway.
  f.Age = "";
  auto s = drawFormF(f);
  auto& pages = s->doc->finish();
  for (auto number : {"4", "16", "17"}) {
    SCOPED_TRACE(number);
    auto box = itemBox(pages, number);
    EXPECT_GE(box.height, 8);
    EXPECT_TRUE(answerOf(pages, number).empty());
    auto blanks = itemsOf<LineItem>(pages[box.page]);
    // The line spans the answer column from 104 to 194 and lies 1.6 above the bottom of the item.
    // In an item 8 high that is 6.4 below its top.
    EXPECT_TRUE(std::any_of(blanks.begin(), blanks.end(), [&](auto* l) {
      return l->colour == mutedColour && l->x1 == 104 && l->x2 == 16 + 178 &&
             std::abs(l->y1 - (box.top + box.height - 1.6)) < 1e-9;
    }));
  }
  EXPECT_DOUBLE_EQ(itemBox(pages, "4").height, 8);  // one line of label: 5.8 mm, raised to 8
  // An answered item of one line keeps its natural 5.8; the minimum of 8 holds only where someone
  // has to write.
  EXPECT_DOUBLE_EQ(itemBox(pages, "2").height, 2 + 3.8);
}

TEST(FormF, ItemsGrowByTheLinesOfTheirLongerSide) {
  struct Case {
    std::string size;
    // What is left between the column start at 104 and the right margin of 16: 210 - 16 - 104 = 90
    // on A4 and 148 - 16 - 104 = 28 on A5.
    double answerWidth;
  } cases[] = {{"A4", 90}, {"A5", 28}};
  for (auto& c : cases) {
    auto f = form();
    f.Paper.Size = c.size;
    f.Result = resultOfLines(5);
    auto s = drawFormF(f);
    auto& pages = s->doc->finish();
    auto lines = answerOf(pages, "15");
    ASSERT_FALSE(lines.empty()) << c.size;
    for (auto* l : lines) EXPECT_DOUBLE_EQ(l->w, c.answerWidth) << c.size;
    // On A5 a single word of 30 letters is wider than the column and has to be broken, so five
    // words need more than five lines there.
    if (c.size == "A4") EXPECT_EQ(lines.size(), 5u);
    else EXPECT_GT(lines.size(), 5u);
    // 2 mm of padding plus 3.8 for each line: five lines make an item 21 high.
    EXPECT_NEAR(itemBox(pages, "15").height, 2 + double(lines.size()) * 3.8, 1e-9) << c.size;
  }
}

TEST(FormF, AnswerLongerThanAPageRunsOnAndTheNextItemFollowsIt) {
  auto f = form();
  f.Result = resultOfLines(80);  // 306 mm
  auto s = drawFormF(f);
  auto& pages = s->doc->finish();
  auto all = allTexts(pages);
  std::size_t last = 0;  // the answer's last line: its 80th word
  // Runs to the end without stopping at a match, because the 2nd, 28th, 54th and 80th words are
  // all the same letter and only the last one ends the answer.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].text->text == std::string(30, char('a' + 79 % 26))) last = i;
  ASSERT_GT(all[last].page, 0u);
  auto next = itemBox(pages, "16");
  // The next item goes on below the end of the answer, on the same page, instead of starting
  // another page.
  EXPECT_EQ(next.page, all[last].page);
  EXPECT_NEAR(next.top, all[last].text->y + all[last].text->h + 0.8, 1e-9);
  // The bottom 22 mm of a page are kept free of items.
  EXPECT_LE(next.top + next.height, pages[next.page].h - 22);
  auto rules = itemsOf<LineItem>(pages[next.page]);
  EXPECT_TRUE(std::any_of(rules.begin(), rules.end(), [&](auto* l) {
    return l->colour == ruleColour && std::abs(l->y1 - next.top) < 1e-9;
  })) << "item 15 is closed by its rule where its answer ends";
}

TEST(FormF, ItemThreeJoinsThePatientCodeOnlyWhenThereIsOne) {
  struct Case {
    std::string code, answer;
  } cases[] = {{"P-000123", "Sunita Devi · Patient no. P-000123"}, {"", "Sunita Devi"}};
  for (auto& c : cases) {
    // The words "Patient no." and the separator belong to the code and must go with it when it is
    // empty.
    auto f = form();
    f.PatientCode = c.code;
    auto s = drawFormF(f);
    auto answer = answerOf(s->doc->finish(), "3");
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0]->text, c.answer);
  }
}

TEST(FormF, CorrectionsOnlyWithNotesEachAnUnnumberedItemInTheirOrder) {
  auto plain = drawFormF(form());
  // Taken over all pages, as the heading could stand on a later one.
  auto none = allTexts(plain->doc->finish());
  EXPECT_TRUE(std::none_of(none.begin(), none.end(), [](auto& p) { return p.text->text == "Corrections"; }));

  auto f = form();
  // Each note holds its time, its author and its text; the first two are joined into the label and
  // the third is the answer.
  f.Notes = {{"6 Mar 2026, 10:00 AM", "Dr Anil Rao", "LMP corrected to 13 weeks"},
             {"7 Mar 2026, 9:15 AM", "Meena Iyer", "Address: 5 Lane, Kothrud"}};
  auto s = drawFormF(f);
  auto all = allTexts(s->doc->finish());
  const std::size_t section = indexOf(all, "Corrections");
  const std::size_t first = indexOf(all, "6 Mar 2026, 10:00 AM · Dr Anil Rao");
  const std::size_t second = indexOf(all, "7 Mar 2026, 9:15 AM · Meena Iyer");
  EXPECT_LT(section, first);
  EXPECT_LT(first, indexOf(all, "LMP corrected to 13 weeks"));
  EXPECT_LT(first, second);
  EXPECT_LT(second, indexOf(all, "Address: 5 Lane, Kothrud"));
  // Labels keep the indent of numbered items, 16 plus the 8 mm number column, even though that
  // column is empty here.
  for (auto i : {first, second}) EXPECT_DOUBLE_EQ(all[i].text->x, 24);
  // No number before either label.
  for (std::size_t i = section + 1; i < second; ++i) EXPECT_FALSE(all[i].text->x == 16 && all[i].text->w == 8);
}

TEST(FormF, BlocksMoveToANewPageWholeWhenTheirRoomIsNotLeft) {
  // The closing blocks slide down the page as the result grows; each asks for its room first.
  struct Block {
    std::string title;
    // The room is what must be free below the block's start for it to stay. It ends at 297 - 22 =
    // 275, so the declaration stays while it starts no lower than 241, Section D 231 and the
    // corrections 259.
    double room, gap;  // the gap above the block, after the text before it
    bool stayed = false, moved = false;
  } blocks[] = {{"Declaration", 34, 3}, {"Section D", 44, 3}, {"Corrections", 16, 4}};
  // Two more lines push the closing blocks 7.6 mm down each time, which brings each block up to
  // the page end and over it.
  for (std::size_t n = 1; n <= 60; n += 2) {
    auto f = form();
    f.Result = resultOfLines(n);
    f.Notes = {{"6 Mar 2026", "Dr Anil Rao", "LMP corrected"}};
    auto s = drawFormF(f);
    auto all = allTexts(s->doc->finish());
    for (auto& b : blocks) {
      const std::size_t at = indexOf(all, b.title);
      // The text drawn just before the title, whose bottom edge gives the block's start. This
      // holds as long as nothing else, such as a footer, is drawn between the two on the same
      // page.
      auto& last = all[at - 1];  // the end of what comes before
      // Section D starts 1 mm lower than the other blocks would after their last text, before its
      // gap is added.
      const double y = last.text->y + last.text->h + (b.title == "Section D" ? 1 : 0) + b.gap;
      const bool fits = y + b.room <= 297 - 22;
      SCOPED_TRACE(fmt::format("{} after {} lines, from {:.1f} mm", b.title, n, y));
      if (fits) {
        EXPECT_EQ(all[at].page, last.page);
        EXPECT_NEAR(all[at].text->y, y + 0.8, 1e-9);
      } else {
        EXPECT_EQ(all[at].page, last.page + 1);
        // On a new page the gap above the block is dropped: the title stands 0.8 below the top
        // margin of 16.
        EXPECT_NEAR(all[at].text->y, 16 + 0.8, 1e-9);
      }
      (fits ? b.stayed : b.moved) = true;
    }
  }
  // Guards the sweep itself: if a change of layout kept a block from ever reaching the page end,
  // the checks above would pass without testing the move.
  for (auto& b : blocks) EXPECT_TRUE(b.stayed && b.moved) << b.title;
}

TEST(FormF, NoticeIsFramedWholeOnOnePage) {
  // On A5 the notice wraps to more than the 30 mm it asks for at least; there a result of one
  // more line moves everything 11.4 mm down, so twenty of them sweep a page.
  for (std::string size : {"A4", "A5"}) {
    // One length is enough on A4; only A5 needs the sweep.
    for (std::size_t n = 1; n <= (size == "A4" ? 1 : 20); ++n) {
      auto f = form();
      f.Paper.Size = size;
      f.Result = resultOfLines(n);
      auto s = drawFormF(f);
      auto& pages = s->doc->finish();
      auto all = allTexts(pages);
      auto& first = all[indexOf(all, "Disclosure of the sex", true)];
      const double height = pages[first.page].h;
      // The frame is recognised by its stroke, colour and width and looked for only on the page
      // where the notice starts, so a frame drawn on another page leaves this null.
      const RectItem* frame = nullptr;
      for (auto* r : itemsOf<RectItem>(pages[first.page]))
        if (r->stroke && r->lineColour == accentColour("teal") && r->width == 0.5) frame = r;
      SCOPED_TRACE(fmt::format("{} after {} lines", size, n));
      ASSERT_NE(frame, nullptr);
      EXPECT_NEAR(frame->y, first.text->y - 3, 1e-9);
      EXPECT_LE(frame->y + frame->h, height - 20);
      // The notice ends the form: its last line is the lowest text above the footer.
      double end = 0;
      // Footer texts start in the last 20 mm and are skipped; of the rest, the lowest bottom edge
      // is the end of the notice.
      for (auto* t : texts(pages[first.page]))
        if (t->y < height - 20) end = std::max(end, t->y + t->h);
      EXPECT_EQ(all.back().page, first.page);
      // Padding of 3 mm below the last line, equal to that above the first. A frame sized before
      // the text was wrapped would fail here on A5.
      EXPECT_NEAR(frame->y + frame->h, end + 3, 1e-9);
    }
  }
}

TEST(FormF, LetterheadBodyFontIsEmbeddedBesideMono) {
  const std::string font = test::notoDir + "NotoSansDevanagari-Regular.ttf";
  // The font comes from the system, so a machine without it skips the test instead of failing it.
  if (!std::filesystem::exists(font)) GTEST_SKIP() << "no Devanagari TrueType font at " << font;
  auto f = form();
  auto mono = test::peer(FormF(f), "pdffonts");
  // The baseline without a body font: it shows that the later match comes from the font set here.
  EXPECT_EQ(mono.find("NotoSansDevanagari"), std::string::npos) << mono;
  f.Paper.BodyFont = test::readFile(font);
  auto doc = FormF(f);
  auto fonts = test::peer(doc, "pdffonts");
  EXPECT_NE(fonts.find("NotoSansDevanagari-Regular"), std::string::npos) << fonts;
  EXPECT_NE(fonts.find("NotoSansMono"), std::string::npos) << fonts;
  // Its digits are its own and the letters it lacks are printed in Mono: the text reads back whole.
  auto text = test::pageText(doc);
  EXPECT_NE(text.find("FORM F"), std::string::npos);
  EXPECT_NE(text.find("Disclosure of the sex of the foetus is prohibited under law."), std::string::npos);
}

}  // namespace
}  // namespace sv::pdf
