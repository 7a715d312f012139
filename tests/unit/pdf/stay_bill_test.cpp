// The stay bill and its sheet steps, read off the display list and from the written file.
#include <gtest/gtest.h>

#include <limits>

#include "pdf/stay_bill.hpp"
#include "peers.hpp"
#include "support.hpp"

namespace sv::pdf {
namespace {

using test::exactly;
using test::itemsOf;
using test::textStarting;
using test::textWidth;
using test::texts;

// Two days of a stay in the general ward, nothing paid and no deposit.
StayBill interim() {
  StayBill b;
  b.Paper = test::paper();
  b.Title = "INTERIM BILL";
  b.Number = "IB/7";
  b.Printed = "5 Mar 2026, 9:07 AM";
  b.PatientName = "Sunita Devi";
  b.PatientCode = "P-000123";
  b.AgeSex = "41 F";
  b.Admission = "ADM-2026-0042";
  b.Bed = "Bed 4 · General ward";
  b.Under = "Dr Anil Rao";
  b.Admitted = "3 Mar 2026, 10:15 AM";
  // The figures agree with each other: 150000 + 4500 = 154500 and 150000 - 4500 = 145500 paise,
  // together 300000, the amount charged. The returned medicine cancels the one sold the day
  // before.
  b.Days = {{"3 Mar 2026", "General ward",
             {{"Bed charges", "Ward", Paise(150000)}, {"Paracetamol 500 mg × 10", "Pharmacy", Paise(4500)}},
             Paise(154500)},
            {"4 Mar 2026", "General ward",
             {{"Bed charges", "Ward", Paise(150000)}, {"Returned: Paracetamol 500 mg × 10", "Pharmacy", Paise(-4500)}},
             Paise(145500)}};
  b.Charged = Paise(300000);
  b.Balance = Paise(300000);
  b.Provisional = true;
  b.Note = "Medicines returned unopened are credited.";
  return b;
}

// The discharge bill of the same stay, summed by head.
StayBill finalBill() {
  auto b = interim();
  b.Title = "FINAL BILL";
  b.Number = "FB/3";
  b.Provisional = false;
  b.Left = "5 Mar 2026, 11:00 AM";
  // Summed over both days, the beds come to 2 × 150000 and the pharmacy to 4500 - 4500 = 0. A head
  // that comes to nothing is still listed.
  b.Heads = {{"Bed charges", "", Paise(300000)}, {"Pharmacy", "", Paise(0)}};
  b.Paid = Paise(300000);
  b.Balance = Paise(0);
  return b;
}

// The closing figures as drawn: label, amount, bold, from the labels' column at 16 + 0.45 textWidth.
struct Figure {
  std::string label, amount;
  bool bold;
  double y;
};
// Works in two passes: labels are picked by the left edge and width of their column, then each
// gets the text at the amounts' edge on the same height. A label with no amount beside it keeps an
// empty string, which the comparisons then catch.
std::vector<Figure> figures(const Page& page) {
  std::vector<Figure> out;
  for (auto* t : texts(page))
    if (std::abs(t->x - (16 + 0.45 * textWidth)) < 1e-9 && t->w == 0.35 * textWidth) out.push_back({t->text, "", t->bold, t->y});
  for (auto& f : out)
    for (auto* t : texts(page))
      if (std::abs(t->x - (16 + 0.8 * textWidth)) < 1e-9 && t->y == f.y) f.amount = t->text;
  return out;
}

TEST(StayBill, ClosingFiguresFromTheFourAmountsUnlessGiven) {
  // "Paid" appears when something was paid, while "Deposits held" is there even at zero. A
  // negative balance changes its label and loses its sign: 3,000 - 5,000 leaves 2,000 to give
  // back. Given lines replace the whole set, so a bill with its own totals shows no balance unless
  // it is among them.
  struct Case {
    std::string what;
    Paise paid, held, balance;
    std::vector<BillTotal> given;
    std::vector<std::tuple<std::string, std::string, bool>> shown;
  } cases[] = {
      {"nothing paid", Paise(0), Paise(0), Paise(300000), {},
       {{"Charged so far", "₹3,000.00", false}, {"Deposits held", "₹0.00", false}, {"Balance to pay", "₹3,000.00", true}}},
      {"part paid", Paise(100000), Paise(50000), Paise(150000), {},
       {{"Charged so far", "₹3,000.00", false},
        {"Paid", "₹1,000.00", false},
        {"Deposits held", "₹500.00", false},
        {"Balance to pay", "₹1,500.00", true}}},
      {"deposit left over", Paise(0), Paise(500000), Paise(-200000), {},
       {{"Charged so far", "₹3,000.00", false},
        {"Deposits held", "₹5,000.00", false},
        {"Deposit unused, to give back", "₹2,000.00", true}}},
      {"given lines", Paise(0), Paise(0), Paise(0),
       {{"Settled by the insurer", Paise(250000), true}, {"Patient's share", Paise(50000), true}},
       {{"Settled by the insurer", "₹2,500.00", true}, {"Patient's share", "₹500.00", true}}},
  };
  for (auto& c : cases) {
    auto b = interim();
    // Charged keeps the fixture's 300000 paise, so in the part-paid case 3,000 - 1,000 - 500
    // leaves the 1,500 shown.
    b.Paid = c.paid, b.Held = c.held, b.Balance = c.balance, b.Totals = c.given;
    auto s = drawStayBill(b);
    auto& page = s->doc->finish()[0];
    auto got = figures(page);
    ASSERT_EQ(got.size(), c.shown.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      auto& [label, amount, bold] = c.shown[i];
      EXPECT_EQ(got[i].label, label) << c.what;
      EXPECT_EQ(got[i].amount, amount) << c.what;
      EXPECT_EQ(got[i].bold, bold) << c.what;
      // A bold figure after the first has the accent rule 1 mm over it.
      auto rules = itemsOf<LineItem>(page);
      const bool ruled = std::any_of(rules.begin(), rules.end(), [&](auto* l) {
        return l->colour == accentColour("teal") && std::abs(l->y1 - (got[i].y - 1)) < 1e-9 &&
               std::abs(l->x1 - (16 + 0.45 * textWidth)) < 1e-9 && l->x2 == 16 + textWidth;
      });
      // In the "given lines" case both figures are bold, but only the second gets the rule,
      // because nothing stands above the first to be separated from.
      EXPECT_EQ(ruled, bold && i > 0) << c.what << " " << label;
    }
  }
  // The same rule read from the written file, where the refund must not also turn up as a negative
  // number.
  auto b = interim();
  b.Held = Paise(500000), b.Balance = Paise(-200000);
  auto text = test::pageText(StayBillSheet(b));
  EXPECT_NE(text.find("Deposit unused, to give back"), std::string::npos);
  EXPECT_EQ(text.find("-2,000.00"), std::string::npos) << "not a negative figure";
}

TEST(StayBill, SignedAmountsPutTheMinusBeforeTheRupeeSign) {
  // The smallest 64-bit value has no positive counterpart in its type, so a plain negation before
  // formatting would overflow. The long result also shows Indian grouping: three digits, then
  // pairs. Five paise keep their leading zeros, as 0.05.
  struct Case {
    std::int64_t paise;
    std::string text;
  } cases[] = {
      {0, "₹0.00"},
      {150050, "₹1,500.50"},
      {-4500, "- ₹45.00"},
      {-5, "- ₹0.05"},
      {std::numeric_limits<std::int64_t>::min(), "- ₹92,23,37,20,36,85,47,758.08"},
  };
  for (auto& c : cases) EXPECT_EQ(signedAmount(Paise(c.paise)), c.text) << c.paise;
  // On the bill: the returned line, and the day's own total exactly as the amount writes it.
  auto b = interim();
  // Gives the day's total the same value as the returned line, so the page holds -4500 paise
  // written in two ways: "- ₹45.00" in the amount column and "₹-45.00" in the day heading.
  b.Days[1].Total = Paise(-4500);
  auto s = drawStayBill(b);
  auto& page = s->doc->finish()[0];
  auto* line = exactly(page, "- ₹45.00");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->align, Align::Right);
  EXPECT_NEAR(line->x, 16 + 0.84 * textWidth, 1e-9);
  EXPECT_NE(exactly(page, "₹-45.00"), nullptr);
}

TEST(StayBill, FactsBlockRowsAndWhoPays) {
  // A stay that has not ended has no "Left" row, so "Who pays" moves up into its place. An empty
  // payer prints as "the patient", and a blank age drops out together with its separator.
  struct Case {
    std::string left, payer, ageSex;
    std::vector<std::pair<std::string, std::string>> leftPairs, rightPairs;
  } cases[] = {
      {"", "", "41 F",
       {{"Patient", "Sunita Devi · 41 F · P-000123"}, {"Bed", "Bed 4 · General ward"}, {"Under", "Dr Anil Rao"}},
       {{"Admission", "ADM-2026-0042"}, {"Admitted", "3 Mar 2026, 10:15 AM"}, {"Who pays", "the patient"}}},
      {"5 Mar 2026, 11:00 AM", "Star Health", "",
       {{"Patient", "Sunita Devi · P-000123"}, {"Bed", "Bed 4 · General ward"}, {"Under", "Dr Anil Rao"}},
       {{"Admission", "ADM-2026-0042"},
        {"Admitted", "3 Mar 2026, 10:15 AM"},
        {"Left", "5 Mar 2026, 11:00 AM"},
        {"Who pays", "Star Health"}}},
  };
  for (auto& c : cases) {
    auto b = interim();
    b.Left = c.left, b.Payer = c.payer, b.AgeSex = c.ageSex;
    auto s = drawStayBill(b);
    auto& page = s->doc->finish()[0];
    auto* first = exactly(page, "Patient");
    ASSERT_NE(first, nullptr);
    // Rows are measured from the "Patient" label, 5 mm apart, so whatever is printed above the
    // block does not matter. Values stand 24 mm to the right of their labels.
    auto check = [&](const std::vector<std::pair<std::string, std::string>>& pairs, double x) {
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        auto* label = exactly(page, pairs[i].first);
        auto* value = exactly(page, pairs[i].second);
        ASSERT_NE(label, nullptr) << pairs[i].first;
        ASSERT_NE(value, nullptr) << pairs[i].second;
        EXPECT_NEAR(label->x, x, 1e-9) << pairs[i].first;
        EXPECT_NEAR(label->y, first->y + 5 * double(i), 1e-9) << pairs[i].first;
        EXPECT_NEAR(value->x, x + 24, 1e-9) << pairs[i].second;
        EXPECT_NEAR(value->y, label->y, 1e-9);
        EXPECT_TRUE(value->bold);
        EXPECT_EQ(label->colour, mutedColour);
      }
    };
    check(c.leftPairs, 16);
    check(c.rightPairs, 16 + textWidth / 2);
    // The longer column decides where the table starts: three rows put its head 15 + 3 = 18 mm
    // under the first row, and the extra "Left" row makes it 23 mm.
    const std::size_t rows = std::max(c.leftPairs.size(), c.rightPairs.size());
    // The table's head row follows 3 mm under the last row.
    auto* head = exactly(page, "WHAT");
    ASSERT_NE(head, nullptr);
    EXPECT_NEAR(head->y, first->y + 5 * double(rows) + 3, 1e-9);
  }
}

TEST(StayBill, LongValuesStayOnTheirLineWithoutRunningIntoTheNextColumn) {
  auto b = interim();
  b.PatientName = "Venkataramanan Subramaniam Iyengar Chandrasekharan";
  b.Days[0].Lines[1].From = "Pharmacy counter two, night shift";
  auto s = drawStayBill(b);
  auto& page = s->doc->finish()[0];
  auto* patient = textStarting(page, "Venkataraman");
  ASSERT_NE(patient, nullptr);
  EXPECT_TRUE(patient->text.ends_with("…")) << patient->text;
  // An item's w is the width of its cell, not of its letters, so the real extent is the sum of the
  // runs. The 1 mm added below allows for the text starting a little inside the cell.
  double width = 0;
  for (auto& r : patient->runs) width += r.width;
  EXPECT_LE(patient->x + 1 + width, 16 + textWidth / 2) << "past the facts' middle";
  auto* from = textStarting(page, "Pharmacy counter");
  ASSERT_NE(from, nullptr);
  EXPECT_TRUE(from->text.ends_with("…")) << from->text;
  width = 0;
  for (auto& r : from->runs) width += r.width;
  // The source column ends where the amounts begin, at 0.84 of the width.
  EXPECT_LE(from->x + 1 + width, 16 + 0.84 * textWidth) << "into the amount's column";
}

TEST(StayBill, LongDescriptionWrapsAndItsRowGrowsFourMillimetresALine) {
  // The 60-letter words are too long to share a line in pairs, so the third case must give one
  // line for each word.
  struct Case {
    std::string description;
    std::size_t lines;
  } cases[] = {
      {"Bed charges", 1},
      {"Bed charges in the general ward including nursing care, linen and meals on the day", 2},
      {std::string(60, 'x') + " " + std::string(60, 'y') + " " + std::string(60, 'z'), 3},
  };
  for (auto& c : cases) {
    auto b = interim();
    b.Days[0].Lines[0].Description = c.description;
    auto s = drawStayBill(b);
    auto& page = s->doc->finish()[0];
    // Descriptions are indented 2 mm from the 16 mm margin, and x = 18 singles them out. The list
    // runs on into later rows, which is why one more than c.lines is asked for: that next entry
    // shows where this row ended.
    std::vector<const TextItem*> lines;
    for (auto* t : texts(page))
      if (t->x == 18) lines.push_back(t);
    ASSERT_GE(lines.size(), c.lines + 1) << c.description;
    for (std::size_t i = 0; i < c.lines; ++i) {
      EXPECT_NEAR(lines[i]->y, lines[0]->y + 4 * double(i), 1e-9);
      EXPECT_DOUBLE_EQ(lines[i]->w, 0.62 * textWidth - 2);
    }
    // The next row starts under this one: 4 mm a line and 1.5 mm.
    EXPECT_NEAR(lines[c.lines]->y - lines[0]->y, 4 * double(c.lines) + 1.5, 1e-9) << c.description;
    // Source and amount stand on the row's first line.
    auto* amount = exactly(page, "₹1,500.00");
    ASSERT_NE(amount, nullptr);
    EXPECT_NEAR(amount->y, lines[0]->y, 1e-9);
  }
}

TEST(StayBill, DescriptionLongerThanAPageRunsOnAndTheNextRowFollowsIt) {
  auto b = interim();
  std::string words;
  // Each 60-letter word fills a line of its own, so 80 lines of 4 mm need 320 mm, more than the
  // 297 mm of the page itself.
  for (int i = 0; i < 80; ++i) words += (i ? " " : "") + std::string(60, char('a' + i % 26));
  b.Days[0].Lines[0].Description = words;  // 80 lines of 4 mm
  auto s = drawStayBill(b);
  auto& pages = s->doc->finish();
  std::size_t page = 0;
  const TextItem* last = nullptr;
  // The last word is made of 'b' (79 % 26 = 1), and so are three earlier ones. Each match
  // overwrites the one before, so what remains is the final line and its page.
  for (std::size_t p = 0; p < pages.size(); ++p)
    for (auto* t : texts(pages[p]))
      if (t->text == std::string(60, char('a' + 79 % 26))) page = p, last = t;
  ASSERT_NE(last, nullptr);
  ASSERT_GT(page, 0u);
  auto* next = exactly(pages[page], "Paracetamol 500 mg × 10");
  ASSERT_NE(next, nullptr) << "the next row on the page where the description ends";
  // After the last line's 4 mm come 0.8 mm that close the row and 0.7 mm before the text of the
  // next one, which is the usual 1.5 mm between rows. The position must be counted on the new page
  // and not from where the row began.
  EXPECT_NEAR(next->y, last->y + 4 + 0.8 + 0.7, 1e-9);
}

TEST(StayBill, DayHeadingsOnlyForLabelledDays) {
  auto b = interim();
  // An empty label removes the whole heading row: the day's total of ₹1,455.00 goes with it, as
  // the last check shows.
  b.Days[1].Label = "";
  auto s = drawStayBill(b);
  auto& page = s->doc->finish()[0];
  auto* heading = exactly(page, "3 Mar 2026 · General ward");
  ASSERT_NE(heading, nullptr);
  EXPECT_TRUE(heading->bold);
  EXPECT_EQ(heading->colour, accentColour("teal"));
  // The heading stops where the amount column starts, which leaves room for the day's total on the
  // same line.
  EXPECT_DOUBLE_EQ(heading->w, 0.84 * textWidth);
  auto* total = exactly(page, "₹1,545.00");
  ASSERT_NE(total, nullptr);
  EXPECT_EQ(total->colour, mutedColour);
  EXPECT_EQ(total->align, Align::Right);
  EXPECT_NEAR(total->y, heading->y, 1e-9);
  EXPECT_EQ(textStarting(page, "4 Mar 2026"), nullptr);
  EXPECT_EQ(exactly(page, "₹1,455.00"), nullptr);
}

TEST(StayBill, InterimBillIsProvisionalOnOnePageNamedAfterItsTitleAndNumber) {
  auto doc = StayBillSheet(interim());
  // Title and number are joined by a hyphen, and the space and the slash within them become
  // hyphens as well.
  EXPECT_EQ(doc.Filename, "INTERIM-BILL-IB-7.pdf");
  auto text = test::pageText(doc);
  for (auto s : {"PROVISIONAL — charges so far, subject to change. The final bill is drawn at discharge.", "INTERIM BILL",
                 "IB/7 · Page 1 of 1", "Medicines returned unopened are credited.", "Charged so far", "Balance to pay"})
    EXPECT_NE(text.find(s), std::string::npos) << s;
  auto s = drawStayBill(interim());
  auto& page = s->doc->finish()[0];
  auto* banner = textStarting(page, "PROVISIONAL");
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->colour, bannerInk);
  EXPECT_EQ(banner->align, Align::Centre);
  // The banner is a filled box with text on it, so both must share the same top. The box is 6 mm
  // high and as wide as the content.
  auto fills = itemsOf<RectItem>(page);
  EXPECT_TRUE(std::any_of(fills.begin(), fills.end(), [&](auto* r) {
    return r->fillColour == bannerFill && r->y == banner->y && r->w == textWidth && r->h == 6;
  }));
  // Three millimetres under the banner begins the facts block.
  EXPECT_NEAR(exactly(page, "Patient")->y, banner->y + 6 + 3, 1e-9);
  auto plain = interim();
  // The flag alone controls the banner: the title still says "INTERIM BILL", yet the word
  // "PROVISIONAL" is gone.
  plain.Provisional = false;
  EXPECT_EQ(test::pageText(StayBillSheet(plain)).find("PROVISIONAL"), std::string::npos);
}

TEST(StayBill, FinalBillBreaksUpTheDaysOnPageTwoWithNoTotalsAfterThem) {
  // Page one sums the stay by head and closes with the totals. The days then follow as a breakup
  // that must not close with totals again, or the balance would seem to be due twice.
  auto s = drawStayBill(finalBill());
  auto& pages = s->doc->finish();
  ASSERT_EQ(pages.size(), 2u) << "page 1 has room for all of it, yet the breakup starts page 2";
  EXPECT_NE(exactly(pages[0], "HEAD"), nullptr);
  EXPECT_EQ(exactly(pages[0], "FROM"), nullptr) << "the heads have no source column";
  EXPECT_EQ(exactly(pages[0], "WHAT"), nullptr);
  EXPECT_EQ(textStarting(pages[0], "3 Mar 2026 ·"), nullptr) << "the heads' day has no heading";
  EXPECT_NE(exactly(pages[0], "Balance to pay"), nullptr);
  auto* breakup = exactly(pages[1], "Day-wise breakup · ADM-2026-0042");
  ASSERT_NE(breakup, nullptr);
  EXPECT_DOUBLE_EQ(breakup->y, 16);
  EXPECT_TRUE(breakup->bold);
  // The breakup's title is the first text of its page, so the letterhead is not repeated above it.
  // The table head follows at 24 mm.
  EXPECT_EQ(texts(pages[1]).front(), breakup);
  EXPECT_NEAR(exactly(pages[1], "WHAT")->y, 16 + 6 + 2, 1e-9);
  EXPECT_NE(exactly(pages[1], "FROM"), nullptr);
  EXPECT_TRUE(figures(pages[1]).empty());
  EXPECT_EQ(exactly(pages[1], "Balance to pay"), nullptr);
  auto doc = StayBillSheet(finalBill());
  EXPECT_EQ(doc.Filename, "FINAL-BILL-FB-3.pdf");
  auto second = test::pageText(doc, 2);
  // The title must sit exactly at the first character that is not blank, which checks the reading
  // order in the file as well.
  EXPECT_EQ(second.find("Day-wise breakup · ADM-2026-0042"), second.find_first_not_of(" \n")) << second;
  EXPECT_NE(second.find("FB/3 · Page 2 of 2"), std::string::npos);
}

TEST(StayBill, TotalsBlockThatDoesNotFitMovesWholeToTheNextPage) {
  // Record that the loop met both outcomes. Without the check at the end, a change in row height
  // could leave all the cases on one side and the test would still pass.
  bool stayed = false, moved = false;
  for (std::size_t n = 30; n <= 44; ++n) {
    auto b = interim();
    // Without a label the day prints no heading, so the table's length depends on n alone: 30 to
    // 44 rows of 5.5 mm are 165 to 242 mm, a range in which the totals stop fitting.
    b.Days = {{"", "", std::vector<BillLine>(n, {"Nursing care", "Ward", Paise(50000)}), Paise()}};
    b.Note = "";
    auto s = drawStayBill(b);
    auto& pages = s->doc->finish();
    // Where the rows end: the last description's line, 0.7 mm into its 5.5 mm row.
    std::size_t lastPage = 0;
    double rowsEnd = 0;
    for (std::size_t p = 0; p < pages.size(); ++p)
      for (auto* t : texts(pages[p]))
        if (t->text == "Nursing care") lastPage = p, rowsEnd = t->y - 0.7 + 5.5;
    const double from = rowsEnd + 3;
    // The block needs three figures of 6 mm and 6 mm more, 24 mm in all, and must end by 275 mm.
    // Totals starting at 251 mm or higher up stay; lower ones move as a whole.
    const bool fits = from + 6 * 3 + 6 <= 297 - 22;
    SCOPED_TRACE(fmt::format("{} rows, totals from {:.1f} mm", n, from));
    const std::size_t on = fits ? lastPage : lastPage + 1;
    ASSERT_EQ(pages.size(), on + 1);
    auto got = figures(pages[on]);
    ASSERT_EQ(got.size(), 3u) << "all three on one page";
    // A moved block starts at the top margin; the 3 mm gap after the rows is not carried over to
    // the new page.
    EXPECT_NEAR(got[0].y, fits ? from : 16, 1e-9);
    (fits ? stayed : moved) = true;
  }
  EXPECT_TRUE(stayed && moved);
}

}  // namespace
}  // namespace sv::pdf
