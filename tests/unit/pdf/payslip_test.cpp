// The payslip, read off the display list and from the written file.
#include <gtest/gtest.h>

#include <algorithm>

#include "pdf/payslip.hpp"
#include "peers.hpp"
#include "support.hpp"

namespace sv::pdf {
namespace {

using test::answerOf;
using test::exactly;
using test::itemsOf;
using test::textWidth;
using test::texts;

// Priya's pay for January 2026: two earnings, one deduction, paid by bank transfer.
Payslip januaryPayslip() {
  Payslip p;
  p.Paper = test::paper();
  p.Month = "January 2026";
  p.Printed = "3 Feb 2026";
  p.Name = "Priya Nair";
  p.Code = "EMP-007";
  p.Designation = "Staff nurse";
  p.DaysInMonth = 31;
  p.DaysPaid = 28;
  p.BankLast4 = "1234";
  p.Paid = "Bank transfer · 1 Feb 2026";
  // The earnings come to 80000 + 20000 = 100000 paise, shown as ₹1,000.00.
  p.Earnings = {{"Basic", "", Paise(80000)}, {"Allowances", "", Paise(20000)}};
  p.Deductions = {{"Provident fund", "", Paise(10000)}};
  // Deliberately not what the lists give: 100000 - 10000 would be 90000. A sheet that worked the
  // net out itself would print ₹900.00 and fail the test that expects ₹950.00.
  p.Net = Paise(95000);
  p.Note = "3 days without pay.";
  return p;
}

// The closing figures: label and amount, from the labels' column at 16 + 0.45 textWidth.
std::vector<std::pair<std::string, std::string>> payFigures(const Page& page) {
  std::vector<std::pair<std::string, std::string>> out;
  // Pairs a label with an amount by position: the label must start in the labels' column and be
  // 0.35 textWidth wide, the amount must start at 0.8 textWidth and share the label's y exactly. A
  // label without such an amount is left out, and the pairs keep the order in which the labels
  // were drawn.
  for (auto* t : texts(page))
    if (std::abs(t->x - (16 + 0.45 * textWidth)) < 1e-9 && t->w == 0.35 * textWidth)
      for (auto* a : texts(page))
        if (std::abs(a->x - (16 + 0.8 * textWidth)) < 1e-9 && a->y == t->y) out.emplace_back(t->text, a->text);
  return out;
}

TEST(Payslip, DraftCarriesTheBandUnderTheHeader) {
  // Runs both ways, so the band must also be missing once the month is not a draft.
  for (bool draft : {true, false}) {
    auto p = januaryPayslip();
    p.Draft = draft;
    auto s = drawPayslip(p);
    auto& page = s->doc->finish()[0];
    auto* band = exactly(page, "DRAFT — the month is not locked yet; figures may change.");
    ASSERT_EQ(band != nullptr, draft);
    if (band) {
      EXPECT_EQ(band->colour, bannerInk);
      auto fills = itemsOf<RectItem>(page);
      // The fill is a separate item from the text, so it is matched by colour, by the band's own y
      // and by its full width and 6 mm height.
      EXPECT_TRUE(std::any_of(fills.begin(), fills.end(), [&](auto* r) {
        return r->fillColour == bannerFill && r->y == band->y && r->w == textWidth && r->h == 6;
      }));
      // y grows down the page, so a smaller y puts the band above the first item.
      EXPECT_LT(band->y, exactly(page, "Name")->y);
    }
  }
}

TEST(Payslip, ItemsNameThePersonTheDaysAndHowThePayWasMade) {
  struct Case {
    std::string paid, bank, third;
  } cases[] = {
      {"Bank transfer · 1 Feb 2026", "1234", "Bank transfer · 1 Feb 2026 · account ending 1234"},
      {"", "1234", "account ending 1234"},
      {"Cash · 1 Feb 2026", "", "Cash · 1 Feb 2026"},
      {"", "", ""},
  };
  for (auto& c : cases) {
    auto p = januaryPayslip();
    // Clearing the designation leaves only the name and code to expect in the first answer.
    p.Paid = c.paid, p.BankLast4 = c.bank, p.Designation = "";
    auto s = drawPayslip(p);
    auto& pages = s->doc->finish();
    EXPECT_EQ(answerOf(pages, "1")[0]->text, "Priya Nair · EMP-007");
    EXPECT_EQ(answerOf(pages, "2")[0]->text, "28 paid of 31");
    bool third = false;
    // The item's number is looked for at the left margin, 16, so that a "3" printed elsewhere is
    // not taken for it.
    for (auto* t : texts(pages[0])) third |= t->text == "3" && t->x == 16;
    // The third item goes altogether, number and "Paid" label included, when both the payment and
    // the account digits are empty. With one of them empty the other stands alone, without the " ·
    // " between.
    EXPECT_EQ(third, !c.third.empty()) << c.third;
    if (third) EXPECT_EQ(answerOf(pages, "3")[0]->text, c.third);
    EXPECT_EQ(exactly(pages[0], "Paid") != nullptr, !c.third.empty());
  }
}

TEST(Payslip, FiguresSumTheListsAndPrintTheNetAsGiven) {
  struct Case {
    std::string what;
    std::vector<BillLine> deductions;
    Paise net;
    std::vector<std::pair<std::string, std::string>> shown;
    std::string words;
  } cases[] = {
      {"deducted", {{"Provident fund", "", Paise(10000)}}, Paise(95000),
       {{"Earned", "₹1,000.00"}, {"Deducted", "- ₹100.00"}, {"Net pay", "₹950.00"}},
       "In words: Rupees nine hundred and fifty only."},
      {"nothing deducted", {}, Paise(2500000), {{"Earned", "₹1,000.00"}, {"Net pay", "₹25,000.00"}},
       "In words: Rupees twenty-five thousand only."},
      {"deductions of nothing", {{"Advance", "", Paise(0)}}, Paise(100000),
       {{"Earned", "₹1,000.00"}, {"Net pay", "₹1,000.00"}}, "In words: Rupees one thousand only."},
  };
  // The nets in the first two cases disagree with the lists, which shows the net is printed as
  // given. The last has a deduction of zero: its list is still headed DEDUCTIONS, but no Deducted
  // figure appears.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = januaryPayslip();
    p.Deductions = c.deductions, p.Net = c.net;
    auto s = drawPayslip(p);
    auto& page = s->doc->finish()[0];
    // Compares the whole list, so an extra, missing or reordered figure fails too.
    EXPECT_EQ(payFigures(page), c.shown);
    auto* net = exactly(page, "Net pay");
    ASSERT_NE(net, nullptr);
    EXPECT_TRUE(net->bold);
    EXPECT_EQ(exactly(page, "DEDUCTIONS") != nullptr, !c.deductions.empty());
    EXPECT_NE(exactly(page, "EARNINGS"), nullptr);
    EXPECT_NE(exactly(page, "Basic"), nullptr);
    EXPECT_NE(exactly(page, c.words), nullptr);
    EXPECT_NE(exactly(page, "3 days without pay."), nullptr);
  }
  // The rest reads the written file through pdftotext, which shows that the text can be extracted
  // and not just that it was placed on the display list.
  auto text = test::pageText(PayslipSheet(januaryPayslip()));
  for (auto want : {"PAYSLIP", "January 2026 · Page 1 of 1", "3 Feb 2026", "Provident fund", "AMOUNT"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
}

TEST(Payslip, FileIsNamedAfterThePersonAndTheMonth) {
  auto p = januaryPayslip();
  p.Name = "First Last";
  EXPECT_EQ(PayslipSheet(p).Filename, "payslip-First-Last-January-2026.pdf");
  p.Name = "A/B\\C";
  // Both kinds of slash would split a path, so each becomes a hyphen, as spaces do.
  EXPECT_EQ(PayslipSheet(p).Filename, "payslip-A-B-C-January-2026.pdf");
}

}  // namespace
}  // namespace sv::pdf
