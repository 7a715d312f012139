// The letterhead sheet frame, read off the display list.
#include <gtest/gtest.h>

#include "pdf/sheet.hpp"
#include "support.hpp"

namespace sv::pdf {
namespace {

using test::itemsOf;
using test::paper;
using test::textStarting;
using test::texts;

TEST(Sheet, HeaderBlockStartsAtTheTopMarginButNeverAbove16mm) {
  // The start is the larger of the paper's top margin and 16 mm: 8 and 0 are raised to 16, 16
  // stays, and 30 is taken as it is.
  struct Case {
    double top;
    double expected;
  } cases[] = {{8, 16}, {0, 16}, {16, 16}, {30, 30}};
  for (auto c : cases) {
    auto p = paper();
    p.TopMarginMM = c.top;
    auto s = newSheet("", p);
    s->header("BILL", "1 Mar 2026", "No. 7");
    auto* name = textStarting(s->doc->finish()[0], "Asha Clinic");
    ASSERT_NE(name, nullptr) << c.top;
    EXPECT_DOUBLE_EQ(name->y, c.expected) << c.top;
    EXPECT_DOUBLE_EQ(name->x, 16) << c.top;
    auto* title = textStarting(s->doc->finish()[0], "BILL");
    ASSERT_NE(title, nullptr);
    // The title in the right column begins level with the clinic's name, whichever margin won.
    EXPECT_DOUBLE_EQ(title->y, c.expected);
  }
}

TEST(Sheet, PreprintedPaperDrawsOnlyTheTitleBlockAndContentStartsBelowIt) {
  auto p = paper();
  p.TopMarginMM = 40;
  p.Preprinted = true;
  // The paper carries a logo that would otherwise be drawn, so finding no image below shows that
  // preprinted paper suppresses it.
  p.Logo = test::png(4, 4);
  p.LogoType = "PNG";
  auto s = newSheet("", p);
  s->header("CASE SHEET", "1 Mar 2026", "Ravi");
  // Content starts 18.5 mm under the 40 mm margin, with the cursor back at the left edge.
  EXPECT_DOUBLE_EQ(s->doc->y(), 58.5);
  EXPECT_DOUBLE_EQ(s->doc->x(), 16);
  auto& page = s->doc->finish()[0];
  EXPECT_TRUE(itemsOf<ImageItem>(page).empty());
  EXPECT_EQ(textStarting(page, "Asha"), nullptr);
  EXPECT_EQ(textStarting(page, "Reg."), nullptr);
  EXPECT_TRUE(itemsOf<LineItem>(page).empty()) << "no accent rule and no footer rule";
  // The check covers each text on the page, not just the title block, because the area above 40 mm
  // belongs to the printed letterhead.
  for (auto* t : texts(page)) EXPECT_GE(t->y, 40) << t->text;
  const char* right[] = {"CASE SHEET", "1 Mar 2026", "Ravi"};
  double y = 40;
  for (auto* line : right) {
    auto* t = textStarting(page, line);
    ASSERT_NE(t, nullptr) << line;
    EXPECT_DOUBLE_EQ(t->x, 16 + 0.62 * 178) << line;
    EXPECT_DOUBLE_EQ(t->y, y) << line;
    EXPECT_EQ(t->align, Align::Right);
    // Each line starts where the one before ends, so the expected height grows by the drawn height
    // and no gap is allowed.
    y += t->h;
  }
  // The page number is still drawn, alone, near the bottom.
  auto* number = textStarting(page, "Page 1 of 1");
  ASSERT_NE(number, nullptr);
  // At 287 mm the number sits lower than on plain paper, where the footer text stands at 284.6 mm.
  EXPECT_DOUBLE_EQ(number->y, 297 - 10);
}

TEST(Sheet, LogoThatCannotBeReadIsLeftOutWithoutAnError) {
  struct Case {
    std::string bytes, type;
    bool drawn;
  } cases[] = {
      {"not a png at all", "PNG", false},
      {test::png(4, 4).substr(0, 40), "PNG", false},  // cut inside the image data
      {test::png(4, 4), "GIF", false},                // a type the sheet does not take
      {test::png(4, 4), "PNG", true},
  };
  for (auto& c : cases) {
    auto p = paper();
    p.Logo = c.bytes;
    p.LogoType = c.type;
    auto s = newSheet("", p);
    s->header("BILL", "", "");
    // Leaving out a logo must not put the document into its error state, or the output() call at
    // the end of the loop would throw.
    EXPECT_TRUE(s->doc->ok()) << c.type;
    auto& page = s->doc->finish()[0];
    auto images = itemsOf<ImageItem>(page);
    auto* name = textStarting(page, "Asha Clinic");
    ASSERT_NE(name, nullptr);
    if (c.drawn) {
      ASSERT_EQ(images.size(), 1u);
      EXPECT_DOUBLE_EQ(images[0]->x, 16);
      // The 4 by 4 logo is square and is drawn 13 mm each way. The name then moves from 16 to 32
      // mm, which is the logo and a gap of 3 mm; without a logo it moves back to the margin.
      EXPECT_DOUBLE_EQ(images[0]->w, 13);
      EXPECT_DOUBLE_EQ(images[0]->h, 13);
      EXPECT_DOUBLE_EQ(name->x, 32);
    } else {
      EXPECT_TRUE(images.empty());
      EXPECT_DOUBLE_EQ(name->x, 16);
    }
    EXPECT_NO_THROW(output(*s->doc, "x.pdf"));
  }
}

TEST(Sheet, UnreadableLogoDoesNotClearAnEarlierError) {
  auto p = paper();
  p.Logo = "not a png";
  p.LogoType = "PNG";
  auto s = newSheet("", p);
  // A font that is not registered sets the document's error before the header is drawn. The header
  // then skips a bad logo, and skipping it must not wipe out that earlier error.
  s->doc->setFont("Nowhere", true, 9);
  s->header("BILL", "", "");
  EXPECT_THROW(output(*s->doc, "x.pdf"), Error);
}

TEST(Sheet, AccentRuleTakesTheClinicColourAndUnsetIsTeal) {
  // Black stands for "not set", so a clinic cannot choose it as its accent. A colour name that is
  // not known ends in the same teal.
  struct Case {
    Colour accent, drawn;
  } cases[] = {{{0, 0, 0}, {13, 122, 114}}, {accentColour("indigo"), {67, 56, 202}}, {accentColour("nope"), {13, 122, 114}}};
  for (auto c : cases) {
    auto p = paper();
    p.Accent = c.accent;
    auto s = newSheet("", p);
    s->header("BILL", "", "");
    auto lines = itemsOf<LineItem>(s->doc->finish()[0]);
    ASSERT_FALSE(lines.empty());
    // The accent rule is the first line drawn on the page, ahead of the footer's, which is why
    // index 0 is enough.
    EXPECT_EQ(lines[0]->colour, c.drawn);
    EXPECT_DOUBLE_EQ(lines[0]->width, 0.6);
    EXPECT_DOUBLE_EQ(lines[0]->x2 - lines[0]->x1, 178);
  }
}

TEST(Sheet, RoomStartsANewPageOnlyWhenTheBlockWouldNotFit) {
  // From 250 mm a block of 25 ends at 275, which is 22 mm above the bottom edge, and still fits.
  // One of 25.5 ends at 275.5 and starts a new page at 16 mm.
  struct Case {
    double height;
    int page;
    double y;
  } cases[] = {{30, 2, 16}, {20, 1, 250}, {25, 1, 250}, {25.5, 2, 16}};
  for (auto c : cases) {
    auto s = newSheet("", paper());
    s->doc->setXY(16, 250);
    s->room(c.height);
    EXPECT_EQ(s->doc->pageNo(), c.page) << c.height;
    EXPECT_DOUBLE_EQ(s->doc->y(), c.y) << c.height;
  }
}

TEST(Sheet, ThreePagesHaveTheHeaderOnceAndTheFooterOnEveryPage) {
  auto s = newSheet("", paper());
  s->header("REGISTER", "March 2026", "");
  Document& d = *s->doc;
  d.setFont(s->body, false, 9);
  // An unusual colour, so that text continuing in some default after the break would show up.
  d.setTextColour({1, 2, 3});
  // 150 rows of 5 mm need 750 mm. A page holds 261 mm, from 16 to 277, so two pages are too few,
  // and three leave 33 mm to spare for the header.
  for (int i = 0; i < 150; ++i) d.cell(0, 5, fmt::format("row {}", i), false, Next::NewLine);
  auto& pages = d.finish();
  ASSERT_EQ(pages.size(), 3u);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(textStarting(pages[i], "Asha Clinic") != nullptr, i == 0);
    EXPECT_EQ(textStarting(pages[i], "REGISTER") != nullptr, i == 0);
    auto* number = textStarting(pages[i], "Page ");
    ASSERT_NE(number, nullptr);
    // The total is not settled until the last row is drawn, so the number is read after finish().
    // Its runs must be there as well, because text without runs has no glyphs to print.
    EXPECT_EQ(number->text, fmt::format("Page {} of 3", i + 1));
    EXPECT_FALSE(number->runs.empty());
    // Content goes on at the top margin in the font and colour of before the break.
    auto* first = textStarting(pages[i], "row ");
    ASSERT_NE(first, nullptr);
    if (i > 0) {
      EXPECT_DOUBLE_EQ(first->y, 16);
    }
    EXPECT_EQ(first->colour, (Colour{1, 2, 3}));
    EXPECT_DOUBLE_EQ(first->sizePt, 9);
    // Nothing of the content reaches into the 20 mm above the bottom edge.
    for (auto* t : texts(pages[i])) {
      if (t->text.starts_with("row ")) {
        EXPECT_LE(t->y + t->h, 297 - 20);
      }
    }
  }
}

TEST(Sheet, RightFooterCellBeginsWithThePageOrTheFootRightText) {
  struct Case {
    std::string footRight, starts;
  } cases[] = {{"", "Page 1 of 2"}, {"March 2026", "March 2026 · Page 1 of 2"}};
  for (auto& c : cases) {
    auto s = newSheet(c.footRight, paper());
    // newSheet() has already opened page one, so a single addPage() makes the two pages that the
    // footer counts.
    s->doc->addPage();
    auto& pages = s->doc->finish();
    auto* right = textStarting(pages[0], c.starts);
    ASSERT_NE(right, nullptr) << c.starts;
    // The search matches the beginning only; this comparison makes sure that nothing follows the
    // page count.
    EXPECT_EQ(right->text, c.starts);
    EXPECT_EQ(right->align, Align::Right);
    EXPECT_DOUBLE_EQ(right->y, 297 - 14 + 1.6);
    ASSERT_NE(textStarting(pages[0], "Open 9 to 5"), nullptr);
    EXPECT_EQ(textStarting(pages[0], "Powered by")->align, Align::Centre);
  }
}

TEST(Sheet, A5PaperGivesTheNarrowerColumn) {
  auto p = paper();
  p.Size = "A5";
  auto s = newSheet("", p);
  EXPECT_DOUBLE_EQ(s->w, 116);
  EXPECT_DOUBLE_EQ(s->doc->pageHeight(), 210);
  // The size is matched with its case: "a5" is not taken as A5 and gives the 178 mm column of A4.
  p.Size = "a5";
  EXPECT_DOUBLE_EQ(newSheet("", p)->w, 178);
}

TEST(Sheet, LetterheadFontsAreUsedOnlyWhenUsable) {
  const std::string deva = test::readFile(test::notoDir + "NotoSansDevanagari-Regular.ttf");
  ASSERT_FALSE(deva.empty());
  // Each font is judged by itself, and a bad or missing one is replaced by Mono without touching
  // the other. "OTTO" opens an OpenType font with CFF outlines. The fourth byte string has the
  // TrueType mark but ends at 11 bytes, short of the 12-byte table header.
  struct Case {
    std::string body, heading, bodyFamily, headFamily;
  } cases[] = {
      {"OTTO" + std::string(100, 'x'), "", "Mono", "Mono"},
      {std::string("\x00\x01\x00\x00", 4) + "1234567", "", "Mono", "Mono"},  // 11 bytes
      {deva, "", "Body", "Mono"},
      {"", deva, "Mono", "Heading"},
  };
  for (auto& c : cases) {
    auto p = paper();
    p.BodyFont = c.body;
    p.HeadingFont = c.heading;
    auto s = newSheet("", p);
    EXPECT_EQ(s->body, c.bodyFamily);
    EXPECT_EQ(s->head, c.headFamily);
    s->header("BILL", "", "");
    // The clinic's name is set in the heading font and the registration line in the body font, so
    // these two texts show that both choices reach the page.
    EXPECT_EQ(textStarting(s->doc->finish()[0], "Asha Clinic")->family, c.headFamily);
    EXPECT_EQ(textStarting(s->doc->finish()[0], "Reg. MH-1234")->family, c.bodyFamily);
    EXPECT_NO_THROW(output(*s->doc, "x.pdf"));
  }
}

TEST(Sheet, LatinTextInALetterheadFontWithoutLatinPrintsInMono) {
  auto p = paper();
  p.BodyFont = test::readFile(test::notoDir + "NotoSansDevanagari-Regular.ttf");  // no Latin letters
  auto s = newSheet("", p);
  // Without this the test could pass for the wrong reason: had the font been refused, all text
  // would be in Mono anyway.
  ASSERT_EQ(s->body, "Body");
  s->header("BILL", "राम कुमार", "");
  auto& page = s->doc->finish()[0];
  for (auto* text : {"Reg. MH-1234", "राम कुमार", "BILL"}) {
    auto* t = textStarting(page, text);
    ASSERT_NE(t, nullptr) << text;
    // Glyph 0 is the font's "missing" box. A text may be split into runs with different fonts, so
    // each glyph of each run is checked, for the Latin and the Devanagari text alike.
    for (auto& r : t->runs)
      for (auto& g : r.glyphs) EXPECT_NE(g.id, 0u) << text;
  }
}

TEST(Sheet, OutputCarriesTheWritersFirstError) {
  auto s = newSheet("", paper());
  // The first error stays. The valid setFont() after it neither clears it nor replaces it, and the
  // cell is not drawn.
  s->doc->setFont("Nowhere", false, 9);
  s->doc->setFont("Mono", false, 9);  // later drawing does nothing
  s->doc->cell(0, 5, "lost");
  try {
    output(*s->doc, "x.pdf");
    FAIL() << "no error";
  } catch (const Error& e) {
    // output() puts its own prefix before the first error's message and keeps the original as the
    // cause.
    EXPECT_EQ(e.message(), "rendering the document: the font \"Nowhere\" regular is not registered");
    ASSERT_NE(e.cause(), nullptr);
  }
  EXPECT_EQ(textStarting(s->doc->finish()[0], "lost"), nullptr);

  auto good = newSheet("", paper());
  good->header("BILL", "", "");
  Doc doc = output(*good->doc, "bill-1.pdf");
  EXPECT_EQ(doc.Filename, "bill-1.pdf");
  EXPECT_TRUE(doc.Body.starts_with("%PDF-"));
}

}  // namespace
}  // namespace sv::pdf
