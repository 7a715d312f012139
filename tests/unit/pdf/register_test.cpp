// Registers read off their display lists, and their files read back with poppler's tools.
#include <gtest/gtest.h>

#include <algorithm>

#include "pdf/register.hpp"
#include "peers.hpp"
#include "support.hpp"
#include "support/in_kolkata.hpp"

namespace sv::pdf {
namespace {

using test::exactly;
using test::itemsOf;
using test::textStarting;
using test::texts;

// For the tests whose sheets print times, which are expected in Kolkata's clock. Tests that print
// no time use plain TEST.
class Registers : public sv::test::InKolkata {};

// Counts from 0, while the "#" column counts from 1: row 0 is "Patient 000" with number 1.
std::string patient(std::size_t i) { return fmt::format("Patient {:03d}", i); }

// The day's OP register of Asha Clinic made at 9:07 AM on 5 March 2026, with `rows` visits.
Register opRegister(std::size_t rows) {
  Register r;
  // Copies only the Receipt part of the register from the sample bill. It has to come before the
  // lines below, which would otherwise lose any inherited field they set.
  static_cast<Receipt&>(r) = test::bill();
  r.Kind = "OP Register";
  r.Number = "1 Mar 2026";
  // 03:37 here is printed as 9:07 AM, five and a half hours later.
  r.IssuedAt = *ParseSQLTime("2026-03-05 03:37:00");
  r.CollectedBy = "Meena Iyer";
  r.Note = "Cash and UPI only";
  // The second figure is the column's share of the 273 mm between the margins, and the four add up
  // to 1. Amount therefore starts at 12 + 0.8 × 273 = 230.4 mm.
  r.Columns = {{"#", 0.06, "C"}, {"Patient", 0.44, "L"}, {"Doctor", 0.3, "L"}, {"Amount", 0.2, "R"}};
  for (std::size_t i = 0; i < rows; ++i) r.Rows.push_back({std::to_string(i + 1), patient(i), "Dr Rao", "₹500.00"});
  return r;
}

// The fill drawn under the cell at (x, y).
const RectItem* fillAt(const Page& page, double x, double y) {
  // Takes the first filled rectangle whose corner is at the point, within rounding. Unfilled ones
  // are passed over, and null means no fill was drawn there.
  for (auto* r : itemsOf<RectItem>(page))
    if (r->fill && std::abs(r->x - x) < 1e-9 && std::abs(r->y - y) < 1e-9) return r;
  return nullptr;
}

TEST_F(Registers, FileIsNamedAfterTheKindInSmallLettersAndTheNumberOnLandscapeA4) {
  struct Case {
    std::string kind, number, name;
  } cases[] = {
      {"OP Register", "1 Mar 2026", "op-register-1-Mar-2026.pdf"},
      {"Admissions Register", "March 2026", "admissions-register-March-2026.pdf"},
      {"Bill Register", "1/3\\2026", "bill-register-1-3-2026.pdf"},
  };
  for (auto& c : cases) {
    auto r = opRegister(2);
    r.Kind = c.kind;
    r.Number = c.number;
    auto doc = RegisterSheet(r);
    // Only the kind is put in small letters: "March" in the number keeps its capital. Spaces and
    // both slashes turn into hyphens.
    EXPECT_EQ(doc.Filename, c.name);
    auto info = test::pdfInfo(doc);
    EXPECT_EQ(info.pages, 1);
    // 297 mm × 72 / 25.4 is 841.89 points, and 210 mm is 595.28.
    EXPECT_NEAR(info.width, 841.89, 0.01) << c.kind;
    EXPECT_NEAR(info.height, 595.28, 0.01) << c.kind;
  }
}

TEST_F(Registers, EveryPageRepeatsTheFrameAtFixedHeightsAndHoldsThirtyRows) {
  struct Case {
    bool reprinted;
    double shift;
  } cases[] = {{false, 0}, {true, 3.8}};
  for (auto c : cases) {
    // 61 rows are two full pages of 30 and one row more, so a first, a middle and a last page are
    // all seen.
    auto r = opRegister(61);
    // A printing time later than the time of issue makes the sheet a reprint. Its "Reprinted" line
    // pushes all that follows down by 3.8 mm, the shift in the second case.
    if (c.reprinted) r.PrintedAt = *r.IssuedAt + std::chrono::hours(1);
    auto d = drawRegisterBook({r});
    auto& pages = d->finish();
    ASSERT_EQ(pages.size(), 3u) << c.reprinted;
    std::size_t row = 0;
    for (std::size_t p = 0; p < pages.size(); ++p) {
      auto& page = pages[p];
      SCOPED_TRACE(fmt::format("page {}, reprinted {}", p + 1, c.reprinted));
      ASSERT_NE(textStarting(page, "OP REGISTER"), nullptr);
      EXPECT_EQ(textStarting(page, "Reprinted ") != nullptr, c.reprinted);
      auto rules = itemsOf<LineItem>(page);
      // The rule under the letterhead is told from the other lines by its width of 0.7.
      auto band = std::find_if(rules.begin(), rules.end(), [](auto* l) { return l->width == 0.7; });
      ASSERT_NE(band, rules.end());
      EXPECT_NEAR((*band)->y1, 25.6 + c.shift, 1e-9);
      auto* title = exactly(page, "System-generated on 5 Mar 2026, 9:07 AM by Meena Iyer");
      ASSERT_NE(title, nullptr);
      EXPECT_NEAR(title->y, 29.6 + c.shift, 1e-9);
      auto* note = exactly(page, "Cash and UPI only");
      ASSERT_NE(note, nullptr);
      EXPECT_NEAR(note->y, title->y, 1e-9);
      EXPECT_EQ(note->align, Align::Right);
      // The right margin: 297 less 12.
      EXPECT_DOUBLE_EQ(note->x + note->w, 285);
      auto* head = exactly(page, "PATIENT");
      ASSERT_NE(head, nullptr);
      EXPECT_NEAR(head->y, 35.2 + c.shift, 1e-9);
      // Rows go on down the page from 41.6 mm, the shading counted through the whole register.
      const std::size_t first = row;
      // row runs on from page to page, and the loop ends at the first patient not found on this
      // one. A lost or misplaced row therefore shows up as a wrong count below.
      for (; row < 61 && exactly(page, patient(row)); ++row) {
        // Rows are 5 mm high and start again at the top of each page: row 29 is at 41.6 + 145 =
        // 186.6 mm, row 30 back at 41.6, each plus the shift.
        const double y = 41.6 + c.shift + 5 * double(row - first);
        EXPECT_NEAR(exactly(page, patient(row))->y, y, 1e-9) << row;
        auto* fill = fillAt(page, 12, y);
        ASSERT_NE(fill, nullptr) << row;
        // Even rows have a white fill, not none, which is why a missing fill fails just above.
        EXPECT_EQ(fill->fillColour, (row % 2 ? zebraFill : Colour{255, 255, 255})) << row;
      }
      EXPECT_EQ(row - first, p < 2 ? 30u : 1u);
    }
    EXPECT_EQ(row, 61u);
    auto doc = output(*d, "op.pdf");
    EXPECT_NE(test::pageText(doc, 3).find("Page 3 of 3"), std::string::npos);
  }
}

TEST(FitCell, CutsBetweenCharactersWithAnEllipsisWithinTheColumnLessOnePointSixMillimetres) {
  auto d = newDoc("L", "A4");
  d->addPage();
  // fitCell measures in the document's current font, so the widths in the cases hold for this face
  // and size only.
  d->setFont("Mono", false, 7);  // 1.4817 mm a character
  struct Case {
    std::string text;
    double width;
    std::string fitted;
  } cases[] = {
      {"Ravi Kumar", 40, "Ravi Kumar"},
      {"  Ravi\nKumar  ", 40, "Ravi Kumar"},
      {"Ravi\r\nKumar\r", 40, "Ravi Kumar"},
      {"Venkataramanan Subramaniam", 20, "Venkatarama…"},  // twelve characters in 18.4 mm
      {"Ravi Kumar Sharma", 10.6, "Ravi …"},              // no trimming before the ellipsis
      {"Ravi", 4.6, "R…"},
      {"Ravi", 4.5, ""},  // not even one character and the ellipsis
      {" \n ", 40, ""},
  };
  // A width of 10.6 leaves 9.0 mm, room for six characters at 8.89 mm: "Ravi " and the ellipsis. A
  // width of 4.6 leaves 3.0 mm, just enough for two characters at 2.96 mm; 4.5 leaves 2.9 mm, and
  // the cell stays empty. Line breaks become single spaces and the ends are trimmed before
  // anything is measured.
  for (auto& c : cases) {
    auto got = fitCell(*d, c.text, c.width);
    EXPECT_EQ(got, c.fitted) << c.text << " in " << c.width;
    EXPECT_LE(d->textWidth(got), c.width - 1.6) << c.text;
  }
}

TEST(FitCell, NamesInIndianScriptsAreCutBetweenClustersOnly) {
  auto d = newDoc("L", "A4");
  d->addPage();
  d->setFont("Mono", false, 7);
  for (const std::string name : {"सुनीता देवी", "श्रीनिवास क्षत्रिय", "செல்வி முருகன்"}) {
    auto bounds = clusterBounds(name);
    bool cut = false;
    // Small steps bring the cut to many places in the name. A step of 0.25 is exact in binary, so
    // the width does not drift.
    for (double w = 2; w < 40; w += 0.25) {
      auto got = fitCell(*d, name, w);
      // An empty or uncut result has no cut to check. The flag set below makes sure that the sweep
      // did not skip every width.
      if (got.empty() || got == name) continue;
      cut = true;
      ASSERT_TRUE(got.ends_with("…")) << got;
      // Counted in bytes, as the bounds are; the ellipsis alone is three bytes in UTF-8.
      auto kept = got.size() - std::string_view("…").size();
      EXPECT_TRUE(name.starts_with(got.substr(0, kept))) << got;
      // A cut between two code points is not enough: a vowel sign or a joined consonant must stay
      // with its cluster.
      EXPECT_NE(std::find(bounds.begin(), bounds.end(), kept), bounds.end()) << "cut inside a cluster: " << got;
      EXPECT_LE(d->textWidth(got), w - 1.6) << got;
      // The next cluster would not have fitted.
      auto next = *std::upper_bound(bounds.begin(), bounds.end(), kept);
      // Together with the check above this makes the cut the longest that fits, not merely one
      // that does.
      EXPECT_GT(d->textWidth(name.substr(0, next) + "…"), w - 1.6) << got;
    }
    EXPECT_TRUE(cut) << name;
  }
}

TEST_F(Registers, NoRowsShowTheEmptyLineAndNoTotalsButStillTheSummaryAndSignatures) {
  auto r = opRegister(0);
  r.Empty = "No visits were recorded on this day.";
  // Totals are given on purpose, to show that they are dropped when there are no rows to add up.
  r.Totals = {"", "TOTAL", "", "₹0.00"};
  r.Summary = "0 visits";
  r.Signatures = {"Prepared by", "Checked by"};
  auto d = drawRegisterBook({r});
  auto& page = d->finish()[0];
  auto* empty = exactly(page, r.Empty);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->align, Align::Centre);
  EXPECT_DOUBLE_EQ(empty->x, 12);
  EXPECT_DOUBLE_EQ(empty->w, 273);
  // The line stands 4 mm below where the first row would have started.
  EXPECT_NEAR(empty->y, 41.6 + 4, 1e-9);
  EXPECT_EQ(empty->colour, mutedColour);
  EXPECT_EQ(exactly(page, "TOTAL"), nullptr);
  EXPECT_NE(exactly(page, "0 visits"), nullptr);
  EXPECT_NE(exactly(page, "Prepared by"), nullptr);
  EXPECT_NE(exactly(page, "Checked by"), nullptr);
}

TEST_F(Registers, TotalsRowUnderTheRowsOnlyWhenGivenAndCellsFollowTheColumns) {
  struct Case {
    std::vector<std::string> totals;
    bool drawn;
  } cases[] = {{{}, false}, {{"", "TOTAL", "", "₹1,000.00", "extra"}, true}, {{"", "TOTAL"}, true}};
  // The totals come with no cells, with one more than the four columns, and with two fewer.
  for (auto& c : cases) {
    auto r = opRegister(2);
    r.Rows[0] = {"1", "Short row"};
    // Cells beyond the last column are dropped, in the rows as in the totals.
    r.Rows[1] = {"2", "Long row", "Dr Rao", "₹500.00", "dropped", "also dropped"};
    r.Totals = c.totals;
    auto d = drawRegisterBook({r});
    auto& page = d->finish()[0];
    EXPECT_EQ(exactly(page, "dropped"), nullptr);
    EXPECT_EQ(exactly(page, "also dropped"), nullptr);
    EXPECT_EQ(exactly(page, "extra"), nullptr);
    // The short row's missing cells are blank but still drawn: filled and ruled.
    EXPECT_NE(fillAt(page, 12 + 0.8 * 273, 41.6), nullptr);
    auto* total = exactly(page, "TOTAL");
    ASSERT_EQ(total != nullptr, c.drawn);
    if (!c.drawn) continue;
    // Two rows of 5 mm put the totals at 51.6 mm.
    EXPECT_NEAR(total->y, 41.6 + 10, 1e-9);
    EXPECT_TRUE(total->bold);
    EXPECT_EQ(total->colour, inkColour);
    EXPECT_DOUBLE_EQ(total->h, 6.4);
    EXPECT_EQ(fillAt(page, 12, total->y)->fillColour, registerHeadFill);
    auto rules = itemsOf<LineItem>(page);
    // The rule has to lie on the top edge of the totals row and run from margin to margin, 12 to
    // 285.
    EXPECT_TRUE(std::any_of(rules.begin(), rules.end(), [&](auto* l) {
      return l->colour == brandTeal && l->width == 0.4 && std::abs(l->y1 - total->y) < 1e-9 && l->x1 == 12 &&
             std::abs(l->x2 - 285) < 1e-9;
    })) << "a teal rule over the totals";
    // The amount is the fourth cell, so totals of two cells are drawn without it.
    EXPECT_EQ(exactly(page, "₹1,000.00") != nullptr, c.totals.size() > 3);
  }
}

TEST_F(Registers, SummaryIsOneRightAlignedLineOrWrapsAtFourMillimetres) {
  struct Case {
    std::string summary;
    std::size_t lines;
    double height;
  } cases[] = {
      {"2 visits · ₹1,000.00", 1, 5},
      {std::string(200, 'x') + " " + std::string(120, 'y') + " " + std::string(100, 'z'), 3, 4},
  };
  // The long summary is three unbroken words of 200, 120 and 100 letters. No two neighbours fit on
  // one line together, so each word takes its own.
  for (auto& c : cases) {
    auto r = opRegister(2);
    r.Summary = c.summary;
    auto d = drawRegisterBook({r});
    auto& page = d->finish()[0];
    std::vector<const TextItem*> drawn;
    // Keeps what is drawn below the two rows, which end at 51.6 mm. The summary comes first among
    // these, and other text may follow it, hence the check for at least as many lines.
    for (auto* t : texts(page))
      if (t->y >= 41.6 + 10) drawn.push_back(t);
    ASSERT_GE(drawn.size(), c.lines);
    for (std::size_t i = 0; i < c.lines; ++i) {
      EXPECT_EQ(drawn[i]->align, Align::Right);
      EXPECT_DOUBLE_EQ(drawn[i]->w, 273);
      EXPECT_DOUBLE_EQ(drawn[i]->h, c.height);
      // The summary starts 2.5 mm under the rows, at 54.1 mm; its wrapped lines follow at 58.1 and
      // 62.1.
      EXPECT_NEAR(drawn[i]->y, 41.6 + 10 + 2.5 + c.height * double(i), 1e-9);
      EXPECT_EQ(drawn[i]->colour, mutedColour);
    }
  }
}

TEST_F(Registers, SignatureLinesSitAtTheRightMarginOrSpreadBetweenTheMargins) {
  struct Case {
    std::vector<std::string> labels;
    std::vector<double> starts;
  } cases[] = {
      {{"Doctor"}, {223}},
      {{"Prepared by", "Checked by"}, {12, 223}},
      {{"Prepared by", "Checked by", "Doctor"}, {12, 117.5, 223}},
  };
  // Each line is 62 mm long, so the last starts at 285 - 62 = 223. With three, the middle one
  // starts halfway between 12 and 223, at 117.5. A single signature goes to the right, not to the
  // left.
  for (auto& c : cases) {
    auto r = opRegister(2);
    r.Signatures = c.labels;
    auto d = drawRegisterBook({r});
    auto& page = d->finish()[0];
    // The rows end at 51.6 mm, and 12 mm are left for signing above the line.
    const double y = 41.6 + 10 + 12;
    std::vector<const LineItem*> lines;
    // Signature lines are picked out by their colour, so another rule in mutedColour on this page
    // would upset the count.
    for (auto* l : itemsOf<LineItem>(page))
      if (l->colour == mutedColour) lines.push_back(l);
    ASSERT_EQ(lines.size(), c.labels.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NEAR(lines[i]->x1, c.starts[i], 1e-9);
      EXPECT_NEAR(lines[i]->x2, c.starts[i] + 62, 1e-9);
      EXPECT_NEAR(lines[i]->y1, y, 1e-9);
      EXPECT_DOUBLE_EQ(lines[i]->width, 0.25);
      auto* label = exactly(page, c.labels[i]);
      ASSERT_NE(label, nullptr);
      EXPECT_EQ(label->align, Align::Centre);
      EXPECT_NEAR(label->x, c.starts[i], 1e-9);
      EXPECT_NEAR(label->y, y + 1, 1e-9);
    }
  }
}

TEST_F(Registers, SignatureBlockThatWouldPassTheBreakStartsTheNextPageWhole) {
  struct Case {
    std::size_t rows;
    std::size_t page;
    double line;
  } cases[] = {
      {20, 0, 41.6 + 100 + 12},
      {26, 0, 41.6 + 130 + 12},  // with the 6 mm after it the block ends at 194.6 mm
      {28, 1, 41.6 + 12},        // its line would fit, its label would not
      {30, 1, 41.6 + 12},
  };
  // With 26 rows the line is at 41.6 + 130 + 12 = 183.6 mm and the block stays. With 28 it would
  // be at 193.6, so line and label move together to the second page, where the line is at 53.6, 12
  // mm below the heads.
  for (auto c : cases) {
    auto r = opRegister(c.rows);
    r.Signatures = {"Prepared by"};
    auto d = drawRegisterBook({r});
    auto& pages = d->finish();
    // A block that moves adds exactly one page, and one that fits adds none.
    ASSERT_EQ(pages.size(), c.page + 1) << c.rows;
    auto& page = pages[c.page];
    auto* label = exactly(page, "Prepared by");
    ASSERT_NE(label, nullptr) << c.rows;
    EXPECT_NEAR(label->y, c.line + 1, 1e-9) << c.rows;
    std::size_t signatureLines = 0;
    for (auto* l : itemsOf<LineItem>(page))
      if (l->colour == mutedColour) {
        ++signatureLines;
        EXPECT_NEAR(l->y1, c.line, 1e-9) << c.rows;
      }
    // One line only, on the same page as its label: the two are never parted.
    EXPECT_EQ(signatureLines, 1u) << c.rows;
    EXPECT_NE(exactly(page, "PATIENT"), nullptr) << "under the repeated heads";
  }
}

TEST_F(Registers, BookStartsEachSectionOnItsOwnPageAndCountsThePagesOfTheWholeFile) {
  // 10, 40 and 61 rows take 1, 2 and 3 pages, six in all.
  auto op = opRegister(10), bills = opRegister(40), lab = opRegister(61);
  // Each section has its own hours, so that the footer shows whose page it is.
  op.Hours = "OP 9 to 1";
  bills.Kind = "Bill Register", bills.Hours = "Bills 9 to 5";
  lab.Kind = "Lab Register", lab.Hours = "Lab 8 to 8";
  auto doc = RegisterBook({op, bills, lab}, "day-file-5-Mar-2026.pdf");
  EXPECT_EQ(doc.Filename, "day-file-5-Mar-2026.pdf");
  // The loop below reads pages 1 to 6, so a wrong count ends the test first.
  ASSERT_EQ(test::pdfInfo(doc).pages, 6);
  const std::pair<std::string, std::string> owner[] = {{"OP REGISTER", "OP 9 to 1"},     {"BILL REGISTER", "Bills 9 to 5"},
                                                       {"BILL REGISTER", "Bills 9 to 5"}, {"LAB REGISTER", "Lab 8 to 8"},
                                                       {"LAB REGISTER", "Lab 8 to 8"},    {"LAB REGISTER", "Lab 8 to 8"}};
  for (int p = 1; p <= 6; ++p) {
    auto text = test::pageText(doc, p);
    EXPECT_NE(text.find(fmt::format("Page {} of 6", p)), std::string::npos) << p;
    EXPECT_NE(text.find(owner[p - 1].first), std::string::npos) << p;
    // A page's footer must carry the hours of the section it belongs to, also on the pages where
    // that section runs on.
    EXPECT_NE(text.find("Asha Clinic · " + owner[p - 1].second), std::string::npos) << "footer of page " << p;
  }
  // Each section's rows start at the top of its first page.
  auto d = drawRegisterBook({op, bills, lab});
  auto& pages = d->finish();
  // Indexes count from 0: the sections begin after 0, 1 and 1 + 2 pages.
  for (std::size_t p : {0, 1, 3}) EXPECT_NEAR(exactly(pages[p], patient(0))->y, 41.6, 1e-9) << p;
}

TEST(RegisterBook, NoSectionsGiveOneBlankLandscapePageUnderTheNameAsked) {
  auto d = drawRegisterBook({});
  auto& pages = d->finish();
  ASSERT_EQ(pages.size(), 1u);
  // No letterhead, heads or footer either: there is no section to take them from.
  EXPECT_TRUE(pages[0].items.empty());
  auto doc = RegisterBook({}, "day-file-5-Mar-2026.pdf");
  EXPECT_EQ(doc.Filename, "day-file-5-Mar-2026.pdf");
  auto info = test::pdfInfo(doc);
  EXPECT_EQ(info.pages, 1);
  EXPECT_NEAR(info.width, 841.89, 0.01);
  EXPECT_NEAR(info.height, 595.28, 0.01);
  // pdftotext puts a form feed after a page, so even a blank one gives some output. Finding
  // nothing but spaces, line breaks and form feeds means that no text was drawn.
  EXPECT_EQ(test::pageText(doc).find_first_not_of(" \n\f"), std::string::npos);
}

}  // namespace
}  // namespace sv::pdf
