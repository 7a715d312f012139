// Money documents read off their display lists: the slip, the A4 bill and tax invoice, amounts in words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>

#include "core/time.hpp"
#include "pdf/bill.hpp"
#include "support.hpp"
#include "upi/upi.hpp"

namespace sv::pdf {
namespace {

using test::exactly;
using test::itemsOf;
using test::textStarting;
using test::texts;

// Paise are split off first, then rupees are grouped as crore, lakh, thousand and the rest:
// 123456789 paise is 1234567 rupees and 89 paise, that is 12 lakh, 34 thousand, 567. Zero rupees
// are still spoken, so 5 paise reads "zero and five paise".
TEST(InWords, IndianNumbering) {
  struct Case {
    std::int64_t paise;
    std::string words;
  } cases[] = {
      {0, "Rupees zero only"},
      {5, "Rupees zero and five paise only"},
      {12000, "Rupees one hundred and twenty only"},
      {1000100, "Rupees ten thousand and one only"},
      {123456789, "Rupees twelve lakh thirty-four thousand five hundred and sixty-seven and eighty-nine paise only"},
      {10000000000, "Rupees ten crore only"},
      {-150000, "Minus Rupees one thousand five hundred only"},
      // A crore count past 99 is spelled by the same rules.
      {100000000000, "Rupees one hundred crore only"},
      {std::numeric_limits<std::int64_t>::min(),
       "Minus Rupees nine hundred and twenty-two crore thirty-three lakh seventy-two thousand and thirty-six crore "
       "eighty-five lakh forty-seven thousand seven hundred and fifty-eight and eight paise only"},
      {std::numeric_limits<std::int64_t>::max(),
       "Rupees nine hundred and twenty-two crore thirty-three lakh seventy-two thousand and thirty-six crore "
       "eighty-five lakh forty-seven thousand seven hundred and fifty-eight and seven paise only"},
  };
  // The two limits differ by one in the last paisa, eight against seven. The smallest value has no
  // positive counterpart in 64 signed bits, so plain negation would overflow. Its 9223372036 crore
  // are spelled as a number of their own, which is why "crore" occurs twice.
  for (auto& c : cases) EXPECT_EQ(InWords(Paise(c.paise)), c.words) << c.paise;
}

TEST(BillText, MoneyModesAndPatient) {
  EXPECT_EQ(money(Paise(150000)), "₹1,500");
  EXPECT_EQ(money(Paise(150050)), "₹1,500.50");
  EXPECT_EQ(money(Paise(-500)), "₹-5");
  // The rupee part of -5 paise is 0 and cannot carry a sign, so the minus must come from the whole
  // amount. Paise are printed only when they are not zero.
  EXPECT_EQ(money(Paise(-5)), "₹-0.05");
  struct Mode {
    std::string in, out;
  } modes[] = {{"", ""}, {"upi", "UPI"}, {"UPI", "UPI"}, {"Account", "On account"}, {"cash", "Cash"}, {"CARD", "Card"}};
  // The mode is matched without regard to case, and an empty one stays empty, so that a total can
  // go without a mode in brackets.
  for (auto& m : modes) EXPECT_EQ(modeName(m.in), m.out) << m.in;
  Receipt r;
  EXPECT_EQ(describePatient(r), "");
  r.Age = 34, r.Sex = "FEMALE", r.PatientCode = "P-0007";
  EXPECT_EQ(describePatient(r), "34 years · Female · P-0007");
  // An age of 0 counts as not given, and its separator goes with it.
  r.Age = 0;
  EXPECT_EQ(describePatient(r), "Female · P-0007");
}

// One consultation, paid without a stated mode.
Receipt slip() {
  // Cut to one line with both totals at ₹500. The mode is cleared so that a case sees plain "PAID"
  // unless it sets a mode itself.
  auto r = test::bill();
  r.Lines.resize(1);
  r.Subtotal = r.Total = Paise(50000);
  r.Mode.clear();
  return r;
}

// A slip's page and the document that holds it.
struct Drawn {
  // Owns the document that page() refers into, so a Drawn must be kept in a variable for as long
  // as its page is used. page() calls finish() every time, and the tests rely on repeated calls
  // giving the same pages.
  std::unique_ptr<Document> doc;
  const Page& page() { return doc->finish()[0]; }
};
Drawn slipOf(const Receipt& r) { return {drawSlip(r)}; }

TEST(Slip, PageIsAsTallAsItsContentPlusFiveMillimetres) {
  auto one = slipOf(slip());
  auto& page = one.page();
  EXPECT_DOUBLE_EQ(page.w, 80);
  auto* credit = exactly(page, "Powered by Sorvantile");
  ASSERT_NE(credit, nullptr);
  // The credit is the lowest text on the slip, so its bottom edge plus the margin gives the page
  // height.
  EXPECT_NEAR(page.h, credit->y + credit->h + 5, 1e-9);
  EXPECT_EQ(one.doc->finish().size(), 1u);

  auto r = slip();
  r.Lines.push_back({.Description = "Dressing", .Qty = 1, .Amount = Paise(10000)});
  auto two = slipOf(r);
  // One more line adds just its own row, 7 * 0.62 = 4.34, to the height; nothing else on the slip
  // may grow.
  EXPECT_NEAR(two.page().h - page.h, 7 * 0.62, 1e-9);
}

// Each case changes a fresh one-line slip. The length limit for a description counts the ellipsis:
// "Complete blood count with…" is exactly 26 characters. With a count to print the limit is 22,
// and the space before the ellipsis is dropped, leaving 21. The reprint mark starts 15 minutes
// after issue, that minute included.
TEST(Slip, LinesTotalsAndNotes) {
  struct Case {
    std::string what;
    std::function<void(Receipt&)> change;
    // Shown texts must match whole, hidden ones by their beginning, so hiding "PAID" also rules
    // out "PAID (Cash)". In the unpaid case the note alone turns the slip to "DUE", whatever the
    // mode says, and is not printed itself.
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {"quantity 1 cuts at 26",
       [](Receipt& r) { r.Lines[0].Description = "Complete blood count with ESR and smear"; },
       {"Complete blood count with…"}, {}},
      {"quantity 3 cuts at 22 and counts",
       [](Receipt& r) { r.Lines[0] = {.Description = "Complete blood count with ESR", .Qty = 3, .Amount = Paise(30050)}; },
       {"Complete blood count… ×3", "₹300.50"}, {}},
      {"whole rupees", [](Receipt&) {}, {"₹500", "PAID"}, {"₹500.00"}},
      {"on account", [](Receipt& r) { r.Mode = "account"; }, {"PAID (On account)"}, {}},
      {"upi", [](Receipt& r) { r.Mode = "upi"; }, {"PAID (UPI)"}, {}},
      {"card in capitals", [](Receipt& r) { r.Mode = "CARD"; }, {"PAID (Card)"}, {}},
      {"discount", [](Receipt& r) { r.Discount = Paise(5000); }, {"Discount", "− ₹50"}, {}},
      {"unpaid", [](Receipt& r) { r.Note = "Pay at the desk"; r.Mode = "cash"; }, {"DUE"}, {"Pay at the desk", "PAID"}},
      {"credit note",
       [](Receipt& r) {
         r.Heading = "CREDIT NOTE";
         // A label of its own replaces both "DUE" and "PAID", even though a note is set. The note
         // is printed here, one text for each of its lines.
         r.TotalLabel = "REFUNDED";
         r.Note = "Returned unopened\nAgainst bill B-0041";
       },
       {"CREDIT NOTE", "REFUNDED", "Returned unopened", "Against bill B-0041"}, {"DUE", "PAID"}},
      {"reprint at 10:14", [](Receipt& r) { r.PrintedAt = *r.IssuedAt + std::chrono::minutes(14); }, {}, {"Reprinted"}},
      {"reprint at 10:15", [](Receipt& r) { r.PrintedAt = *r.IssuedAt + std::chrono::minutes(15); },
       {"Reprinted " + documentTime(*ParseSQLTime("2026-03-05 10:15:00"))}, {}},
      {"exempt", [](Receipt& r) { r.Exempt = true; }, {"Not a tax invoice · GST exempt"}, {}},
      {"token without a barcode",
       [](Receipt& r) {
         // "é" lies outside printable ASCII, so Code 128 has no symbol for this token. The token
         // is still printed large, but the scanning hint is left out with the barcode.
         r.Token = "T-é";
         r.Doctor = "Dr Rao";
         r.Room = "3";
       },
       {"TOKEN", "T-é", "Dr Rao · 3"}, {"Scan at lab & procedure room"}},
  };
  for (auto& c : cases) {
    auto r = slip();
    c.change(r);
    auto drawn = slipOf(r);
    auto& page = drawn.page();
    for (auto& s : c.shown) EXPECT_NE(exactly(page, s), nullptr) << c.what << ": " << s;
    for (auto& s : c.hidden) EXPECT_EQ(textStarting(page, s), nullptr) << c.what << ": " << s;
  }
  auto r = slip();
  r.Token = "T-é";
  auto drawn = slipOf(r);
  int tokens = 0;
  for (auto* t : texts(drawn.page())) tokens += t->text == "T-é";
  EXPECT_EQ(tokens, 1);  // the big token only: no caption under a barcode that is not there
  // With no payment code on this slip, the barcode's bars would be its only filled rectangles, so
  // finding none means that no barcode was drawn.
  EXPECT_TRUE(std::ranges::none_of(itemsOf<RectItem>(drawn.page()), [](auto* rect) { return rect->fill; }));
  // The same receipt with a token that can be encoded proves that the check above would have found
  // the bars.
  r.Token = "T-007";
  auto barcoded = slipOf(r);
  EXPECT_TRUE(std::ranges::any_of(itemsOf<RectItem>(barcoded.page()), [](auto* rect) { return rect->fill; }));
  EXPECT_NE(exactly(barcoded.page(), "Scan at lab & procedure room"), nullptr);
}

TEST(Slip, PaymentCodeModulesFillTheirSquare) {
  auto r = slip();
  r.PayQR = upi::Modules("upi://pay?pa=asha@okhdfc");
  ASSERT_EQ(r.PayQR.size(), 25u);
  r.PayNote = "Pay ₹500 by UPI";
  auto drawn = slipOf(r);
  auto& page = drawn.page();
  auto* note = exactly(page, "Pay ₹500 by UPI");
  ASSERT_NE(note, nullptr);
  std::vector<const RectItem*> dark;
  // The slip has no token, so there are no barcode bars among the black rectangles and each one is
  // a module of the payment code.
  for (auto* rect : itemsOf<RectItem>(page))
    if (rect->fill && rect->fillColour == Colour{0, 0, 0}) dark.push_back(rect);
  std::size_t expected = 0;
  for (auto& row : r.PayQR) expected += std::ranges::count(row, true);
  // Each dark module is a rectangle of its own; neighbours are not merged, so the counts must
  // agree.
  ASSERT_EQ(dark.size(), expected);
  // 25 modules and 4 blank ones on either side make 33 across a square of 30, so a module is about
  // 0.909 wide. The square begins 1 below the note.
  const double m = 30.0 / 33, start = note->y + note->h + 1;
  // The first rectangle drawn stands for row 0, column 0 only if that module is dark; the position
  // checks below depend on it.
  ASSERT_TRUE(r.PayQR[0][0]);  // a finder pattern's corner
  // The square is centred on the 80 wide page, (80 - 30) / 2 = 25 from the left, and the blank
  // modules come before the first dark one.
  EXPECT_NEAR(dark[0]->x, 25 + 4 * m, 1e-9);
  EXPECT_NEAR(dark[0]->y, start + 4 * m, 1e-9);
  EXPECT_NEAR(dark[0]->w, m, 1e-9);
  EXPECT_NEAR(dark[0]->h, m, 1e-9);
  auto* scan = exactly(page, "Scan with any UPI app");
  ASSERT_NE(scan, nullptr);
  // The caption starts at the square's lower edge, blank modules included.
  EXPECT_NEAR(scan->y, start + 30, 1e-9);
}

TEST(Slip, FileNames) {
  auto r = slip();
  r.Number = "";
  // The name is taken from the bill number, else the token, else the word "receipt".
  EXPECT_EQ(TokenSlip(r).Filename, "slip-receipt.pdf");
  r.Token = "T-007";
  EXPECT_EQ(TokenSlip(r).Filename, "slip-T-007.pdf");
  r.Number = "B 12/3";
  // The number wins over the token that is still set. The space and the slash each become a
  // hyphen, so the number cannot add a directory to the name.
  EXPECT_EQ(TokenSlip(r).Filename, "slip-B-12-3.pdf");
  EXPECT_EQ(A4Bill(r).Filename, "B-12-3.pdf");
}

// Tests that swap the lines leave the totals at ₹500, so the lines of a bill here need not add up
// to its total.
Receipt bill() { return slip(); }

// The price includes the tax: the taxable value is what remains of 10000 paise after gst. gst is
// taken as passed and not worked out from bp, a rate in hundredths of a percent, so a test must
// pass the pair it wants.
Line medicine(int bp, std::int64_t gst) {
  return {.Description = "Amoxicillin 500 mg", .Qty = 1, .UnitPrice = Paise(10000), .Amount = Paise(10000),
          .HSN = "3004", .Batch = "AX12", .Expiry = "08/27", .GSTRateBP = bp, .Taxable = Paise(10000 - gst),
          .GST = Paise(gst)};
}

std::vector<std::string> allTexts(Document& d) {
  // The texts are copied, so the result stays valid when the document was a temporary, as in
  // allTexts(*drawA4Bill(tax)).
  std::vector<std::string> out;
  for (auto& page : d.finish())
    for (auto* t : texts(page)) out.push_back(t->text);
  return out;
}
bool has(const std::vector<std::string>& all, std::string_view s) { return std::ranges::count(all, s) > 0; }
bool hasPrefix(const std::vector<std::string>& all, std::string_view s) {
  return std::ranges::any_of(all, [&](auto& t) { return t.starts_with(s); });
}

TEST(A4Bill, PlainBillOrTaxInvoice) {
  auto plain = bill();
  // The plain bill has a GSTIN too, which shows that a GSTIN alone does not make a tax invoice.
  plain.GSTIN = "27AAAAA0000A1Z5";
  plain.Exempt = true;
  plain.Lines = {medicine(0, 0)};
  auto d = drawA4Bill(plain);
  EXPECT_DOUBLE_EQ(d->finish()[0].w, 210);
  EXPECT_DOUBLE_EQ(d->finish()[0].h, 297);
  auto all = allTexts(*d);
  EXPECT_TRUE(has(all, "Clinic Reg. MH-1234"));
  EXPECT_TRUE(has(all, "PARTICULARS"));
  EXPECT_TRUE(hasPrefix(all, "Healthcare services and diagnostics are exempt from GST."));
  EXPECT_FALSE(has(all, "TAX SUMMARY"));
  EXPECT_TRUE(has(all, "—"));  // no discount on the line
  EXPECT_TRUE(has(all, "Total paid"));
  EXPECT_FALSE(has(all, "Subtotal"));

  auto tax = bill();
  tax.Kind = "Tax Invoice";
  tax.GSTIN = "27AAAAA0000A1Z5";
  tax.Mode = "upi";
  tax.Lines = {medicine(1200, 1071)};
  all = allTexts(*drawA4Bill(tax));
  // The tax of 1071 paise is odd, so its two halves are 536 and 535 and the extra paisa goes to
  // one of them. Both halves must appear, or the parts would not add up to ₹10.71.
  for (auto s : {"TAX INVOICE", "TAX SUMMARY", "MEDICINE", "12% ₹10.71", "12%", "₹5.36", "₹5.35", "Subtotal",
                 "Total paid (UPI)"})
    EXPECT_TRUE(has(all, s)) << s;
  EXPECT_TRUE(hasPrefix(all, "GSTIN 27AAAAA0000A1Z5"));
  EXPECT_TRUE(hasPrefix(all, "MRP is inclusive of all taxes."));
  EXPECT_FALSE(hasPrefix(all, "Clinic Reg."));
}

TEST(A4Bill, TaxSummaryRowsInTheOrderRatesFirstOccur) {
  auto r = bill();
  r.GSTIN = "27AAAAA0000A1Z5";
  // The second 12% line joins the first one's row instead of opening another, and the 2.5% line
  // keeps a row although its tax is 0.
  r.Lines = {medicine(1200, 1072), medicine(500, 476), medicine(1200, 1071), medicine(250, 0)};
  auto d = drawA4Bill(r);
  auto& page = d->finish()[0];
  auto* head = textStarting(page, "TAX SUMMARY");
  ASSERT_NE(head, nullptr);
  std::vector<std::string> rows;
  // Picks the cells of the summary's first column by position and width. The values are compared
  // exactly, so a change to the column's share or to the table's width in the drawing code must be
  // repeated here, or no row is found.
  for (auto* t : texts(page))
    if (t->y > head->y && t->x == 16 && t->w == 0.16 * 0.62 * 178) rows.push_back(t->text);
  EXPECT_EQ(rows, (std::vector<std::string>{"RATE", "12%", "5%", "2.5%", "Total"}));
  auto all = allTexts(*d);
  // 12 %: 2143 paise split 1072 / 1071; 5 %: 238 each; the total row adds them.
  for (auto s : {"₹10.72", "₹10.71", "₹2.38", "₹13.10", "₹13.09", "₹373.81"}) EXPECT_TRUE(has(all, s)) << s;
}

TEST(A4Bill, TotalsNotesAndReprint) {
  struct Case {
    std::string what;
    std::function<void(Receipt&)> change;
    // Shown texts must match whole, hidden ones by their beginning. Hiding "P-é" therefore rules
    // out only the caption that would stand under a barcode; the patient line, which ends in the
    // same code, starts with the age and may stay.
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {"discount with a reason",
       [](Receipt& r) {
         // The total is lowered by hand along with the discount, 50000 - 5000 = 45000 paise,
         // because the test sets the receipt's amounts itself.
         r.Discount = Paise(5000), r.DiscountReason = "Senior citizen", r.Total = Paise(45000);
       },
       {"Subtotal", "500.00", "Discount — Senior citizen", "− 50.00", "₹450.00"}, {}},
      {"neither", [](Receipt&) {}, {"Total paid", "₹500.00", "Rupees five hundred only"}, {"Subtotal", "Discount"}},
      {"unpaid", [](Receipt& r) { r.Note = "Balance due at discharge"; }, {"Total due", "Balance due at discharge"}, {"Total paid"}},
      {"own label", [](Receipt& r) { r.TotalLabel = "Refunded"; r.Note = "x"; }, {"Refunded"}, {"Total due"}},
      {"collected", [](Receipt& r) { r.CollectedBy = "Meera"; }, {"Collected by Meera", "Signature & clinic stamp"}, {}},
      {"reprint at 10:14", [](Receipt& r) { r.PrintedAt = *r.IssuedAt + std::chrono::minutes(14); }, {}, {"Reprinted"}},
      {"reprint at 10:15", [](Receipt& r) { r.PrintedAt = *r.IssuedAt + std::chrono::minutes(15); }, {}, {}},
      {"party", [](Receipt& r) { r.Token = "T-007", r.Doctor = "Dr Rao", r.DoctorRegNo = "MMC 42"; },
       {"41 years · Female · P-000123", "Token T-007", "Consulting: Dr Rao", "MMC 42"}, {}},
      {"barcoded code", [](Receipt&) {}, {"P-000123"}, {}},
      {"code without a barcode", [](Receipt& r) { r.PatientCode = "P-é"; }, {"41 years · Female · P-é"}, {"P-é"}},
  };
  for (auto& c : cases) {
    auto r = bill();
    c.change(r);
    auto all = allTexts(*drawA4Bill(r));
    for (auto& s : c.shown) EXPECT_TRUE(has(all, s)) << c.what << ": " << s;
    for (auto& s : c.hidden) EXPECT_FALSE(hasPrefix(all, s)) << c.what << ": " << s;
    // The full text holds a formatted time, so only its beginning is checked, outside the table.
    // The case is found by its name: renaming it there alone would silently drop this check.
    if (c.what == "reprint at 10:15") EXPECT_TRUE(hasPrefix(all, "Reprinted ")) << c.what;
  }
}

TEST(A4Bill, LongBillRepeatsBandAndFooterButNotTheTableHead) {
  auto r = bill();
  r.Lines.assign(70, {.Description = "Dressing", .Qty = 1, .UnitPrice = Paise(1000), .Amount = Paise(1000)});
  auto d = drawA4Bill(r);
  auto& pages = d->finish();
  // With a single page the loop would prove nothing about repetition.
  ASSERT_GE(pages.size(), 2u);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_NE(textStarting(pages[i], "ASHA CLINIC"), nullptr) << i;
    auto* foot = textStarting(pages[i], "Page ");
    ASSERT_NE(foot, nullptr) << i;
    // The footer names the number of pages, which is known only once the whole bill has been laid
    // out.
    EXPECT_EQ(foot->text, fmt::format("Page {} of {}", i + 1, pages.size()));
    // The table head must be on the first page and on no other.
    EXPECT_EQ(textStarting(pages[i], "PARTICULARS") != nullptr, i == 0) << i;
  }
}

TEST(A4Bill, SignatureBoxAndCaptionsStayOnOnePage) {
  // Whatever the length of the bill, the dashed box and both captions share a page.
  for (int n = 30; n < 70; ++n) {
    auto r = bill();
    r.CollectedBy = "Meera";
    // Each further line moves the signature block down, so over the 40 lengths it meets the end of
    // a page at different heights.
    r.Lines.assign(n, {.Description = "Dressing", .Qty = 1, .UnitPrice = Paise(1000), .Amount = Paise(1000)});
    auto d = drawA4Bill(r);
    int boxPage = -1, stampPage = -1, byPage = -1;
    auto& pages = d->finish();
    for (std::size_t i = 0; i < pages.size(); ++i) {
      // The signature box is recognised as the rectangle that has a dashed outline.
      for (auto* rect : itemsOf<RectItem>(pages[i]))
        if (rect->stroke && !rect->dash.empty()) boxPage = int(i);
      if (textStarting(pages[i], "Signature & clinic stamp")) stampPage = int(i);
      if (textStarting(pages[i], "Collected by Meera")) byPage = int(i);
    }
    // Stops the test when no box was found, since boxPage is used as an index below and -1 would
    // read outside the pages.
    ASSERT_GE(boxPage, 0) << n;
    EXPECT_EQ(stampPage, boxPage) << n;
    EXPECT_EQ(byPage, boxPage) << n;
    // The box is taken as 20 high and must end at 297 - 14 = 283 or above; the small tolerance
    // allows for rounding.
    for (auto* rect : itemsOf<RectItem>(pages[boxPage]))
      if (rect->stroke && !rect->dash.empty()) EXPECT_LE(rect->y + 20, 297 - 14 + 1e-9) << n;
  }
}

}  // namespace
}  // namespace sv::pdf
