/*
 * Draws a receipt in two forms: a narrow slip for roll paper and an A4 bill, which becomes a tax
 * invoice when GST applies. Each form has a function that lays out the document and another that
 * turns it into a named file. The blocks share the document's cursor, font and colours: each
 * starts where the one before left off and sets the font it needs, so moving a block changes what
 * follows it. Labels, amounts in words and payment modes come from small text helpers, some used
 * by both forms.
 */
#include "pdf/bill.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ranges>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "domain/decimal.hpp"
#include "pdf/barcode.hpp"
#include "pdf/text.hpp"

namespace sv::pdf {
namespace {

// The first letter in capitals, the rest in small letters.
std::string capitalised(std::string_view s) {
  // Works byte by byte through unsigned char, since toupper and tolower are not defined for
  // negative values. "CASH" becomes "Cash".
  std::string out(s);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    out[i] = char(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

// Only a is lowered, so b must already be in small letters or nothing matches.
bool lowerEquals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower((unsigned char)x) == y; });
}

// ---- Amounts in words ----

constexpr std::string_view ones[] = {"",        "one",     "two",       "three",    "four",
                                     "five",    "six",     "seven",     "eight",    "nine",
                                     "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                     "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// The first two places are empty because count takes numbers below 20 from ones.
constexpr std::string_view tens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};

// 42 gives "forty-two" and 40 gives "forty". Zero would give an empty text, so callers keep it
// out.
std::string count(std::uint64_t n) {  // 1 to 99
  if (n < 20) return std::string(ones[n]);
  std::string out(tens[n / 10]);
  if (n % 10) out += "-" + std::string(ones[n % 10]);
  return out;
}

// Takes off crore, lakh, thousand and hundred in turn, leaving a rest below 100. 1,23,45,678
// becomes "one crore twenty-three lakh forty-five thousand six hundred and seventy-eight". The
// "and" appears only when a larger part stands before the rest, so 78 alone is "seventy-eight".
std::string spell(std::uint64_t n) {
  if (n == 0) return "zero";
  static constexpr std::pair<std::uint64_t, std::string_view> units[] = {
      {10'000'000, "crore"}, {100'000, "lakh"}, {1'000, "thousand"}, {100, "hundred"}};
  std::vector<std::string> parts;
  for (auto [unit, name] : units) {
    if (n < unit) continue;
    // Only crore can count past 99; such a count is spelled by the same rules.
    std::uint64_t c = n / unit;
    // count holds only up to 99, so a larger number of crore goes through spell again: 150 crore
    // is "one hundred and fifty crore".
    parts.push_back((c < 100 ? count(c) : spell(c)) + " " + std::string(name));
    n %= unit;
  }
  if (n > 0) {
    if (!parts.empty()) parts.emplace_back("and");
    parts.push_back(count(n));
  }
  std::string out;
  for (auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// ---- The slip ----

constexpr double slipW = 80, slipLeft = 4, slipUsable = 72, slipTop = 6;
// The longest page of a slip: viewers and roll printers give up on a page of several metres, so a
// longer slip goes on to further pages of the same width.
constexpr double slipPageMax = 2000, slipBottom = 6;

// Drawing steps for the slip over a borrowed document. It keeps nothing of its own, so a second
// Slip on the same document, as in the page header, carries on from the same cursor.
struct Slip {
  Document& d;

  // Centred, and wrapped when it is wider than the paper rather than drawn past its edges.
  void centred(std::string_view text, bool bold, bool muted, double size) {
    d.setFont("Mono", bold, size);
    d.setTextColour(muted ? mutedColour : inkColour);
    // The line height is half the font size, so size 7 takes 3.5 mm a line; the room asked for
    // before a block counts on this.
    d.paragraph(slipUsable, size * 0.5, text, Align::Centre);
  }
  void rule() {
    // The line takes 2 mm above and 2.5 mm below, the 4.5 mm that drawQR allows for it.
    double y = d.y() + 2;
    d.setDrawColour(ruleColour);
    d.setLineWidth(0.2);
    d.line(slipLeft, y, slipLeft + slipUsable, y);
    d.setXY(slipLeft, y + 2.5);
  }
  void pair(std::string_view left, std::string_view right, bool bold, double size) {
    d.setFont("Mono", bold, size);
    d.setTextColour(inkColour);
    // The two cells are 62% and 38% of the 72 mm usable width and together fill it. slipTotal
    // wraps its label to the same 44.64 mm, so the two must change together.
    d.cell(44.64, size * 0.62, left, false, Next::Right, Align::Left);
    d.cell(27.36, size * 0.62, right, false, Next::NewLine, Align::Right);
  }
  void down(double mm) { d.setXY(slipLeft, d.y() + mm); }
  // Before a block that must not be split between pages (a barcode, the payment code).
  void room(double mm) {
    // Measures against the same bottom margin that automatic page breaks use. A block taller than
    // a whole page would still be split.
    if (d.y() + mm > d.pageHeight() - slipBottom) d.addPage();
  }
};

// A label given by the caller wins. Otherwise a note marks the amount as still due, and without
// one it is shown as paid, with the mode when known.
std::string slipTotalLabel(const Receipt& r) {
  if (!r.TotalLabel.empty()) return r.TotalLabel;
  if (!r.Note.empty()) return "DUE";
  return r.Mode.empty() ? "PAID" : "PAID (" + modeName(r.Mode) + ")";
}

// The total's label wraps inside its cell when it is too wide for it (a bill paid in several
// modes), its amount beside the first line.
void slipTotal(Slip& s, const Receipt& r) {
  Document& d = s.d;
  const std::string label = slipTotalLabel(r);
  // Set before the split, so that the label is measured in the bold size 9 it is drawn in.
  d.setFont("Mono", true, 9);
  auto lines = d.splitLines(label, 44.64);
  // Covers a label that fits and also an empty list, on which front() would be undefined.
  if (lines.size() < 2) return s.pair(label, money(r.Total), true, 9);
  s.pair(lines.front(), money(r.Total), true, 9);
  // The further lines have no right cell, so the amount is printed once.
  for (std::size_t i = 1; i < lines.size(); ++i) d.cell(44.64, 9 * 0.62, lines[i], false, Next::NewLine);
}

// The parts are views into the note, which must outlive them. Blank lines are kept: "a\n\nb" gives
// three parts, the middle one empty.
std::vector<std::string_view> noteLines(std::string_view note) {
  std::vector<std::string_view> out;
  for (auto part : std::views::split(note, '\n')) out.emplace_back(part.begin(), part.end());
  return out;
}

void drawQR(Slip& s, const Receipt& r) {
  s.room(4.5 + 3.5 + 31 + 3);  // the rule, the note, the code and its caption
  s.rule();
  s.centred(r.PayNote, true, false, 7);
  const double start = s.d.y() + 1;
  // The code is 30 mm wide including four empty modules on each side, hence the 8. With 25 rows a
  // module is 30 / 33, about 0.91 mm. Starting at 25 mm, the square ends at 55 and sits in the
  // middle of the 80 mm paper.
  const double module = 30.0 / double(r.PayQR.size() + 8);
  s.d.setFillColour({0, 0, 0});
  for (std::size_t i = 0; i < r.PayQR.size(); ++i)
    for (std::size_t j = 0; j < r.PayQR[i].size(); ++j)
      if (r.PayQR[i][j]) s.d.rect(25 + double(4 + j) * module, start + double(4 + i) * module, module, module, true, false);
  // Steps past the full 30 mm square, its lower quiet zone included, before the caption.
  s.d.setXY(slipLeft, start + 30);
  s.centred("Scan with any UPI app", false, true, 6);
}

// ---- The A4 bill ----

constexpr double billX = 16, billW = 178;

// Both are needed: a clinic with a GSTIN still gets the plain bill when no line carries a rate
// above 0.
bool isTaxInvoice(const Receipt& r) {
  return !r.GSTIN.empty() && std::ranges::any_of(r.Lines, [](const Line& l) { return l.GSTRateBP > 0; });
}

// Two columns from the same top: the patient on the left, token and doctor on the right. Each
// grows by what is filled in, and the cursor ends below the longer one.
void partyBlocks(Document& d, const Receipt& r) {
  const double x0 = d.x(), y0 = d.y();
  // The code is printed in small type only under a barcode that was drawn. When it cannot be
  // encoded, the name moves up to the top and the code is still shown in the description line.
  if (!r.PatientCode.empty() && drawBarcode(d, r.PatientCode, x0, y0, 34, 7) > 0) {
    d.setFont("Mono", false, 6);
    d.setTextColour(mutedColour);
    // Drawing the barcode leaves the cursor alone, so it is moved past the 7 mm of bars by hand.
    d.setXY(x0, y0 + 7.5);
    d.cell(34, 3, r.PatientCode, false, Next::Below);
  }
  d.setX(x0);
  d.setFont("Mono", true, 10);
  d.setTextColour(inkColour);
  d.cell(0.6 * billW, 5, r.PatientName, false, Next::Below);
  d.setFont("Mono", false, 7);
  d.setTextColour(mutedColour);
  for (const auto& line : {describePatient(r), r.Address, r.PatientPhone.empty() ? "" : "Ph " + r.PatientPhone})
    if (!trimSpace(line).empty()) d.cell(0.6 * billW, 3.8, line, false, Next::Below);
  // Kept before the cursor jumps back up for the right column.
  const double leftEnd = d.y();

  d.setXY(x0 + 0.6 * billW, y0 + 8);
  if (!r.Token.empty()) d.cell(0.4 * billW, 3.8, "Token " + r.Token, false, Next::Below, Align::Right);
  if (!r.Doctor.empty()) {
    d.setFont("Mono", true, 8);
    d.setTextColour(inkColour);
    d.cell(0.4 * billW, 4.2, "Consulting: " + r.Doctor, false, Next::Below, Align::Right);
    if (auto quals = joinNonEmpty(" · ", r.DoctorQuals, r.DoctorRegNo); !quals.empty()) {
      d.setFont("Mono", false, 7);
      d.setTextColour(mutedColour);
      d.cell(0.4 * billW, 3.6, quals, false, Next::Below, Align::Right);
    }
  }
  d.setXY(x0, std::max(leftEnd, d.y()) + 3);
}

void serviceTable(Document& d, const Receipt& r) {
  // Shares of the table's width that add up to 1; each letter of aligns belongs to the width at
  // the same place.
  static const std::vector<double> widths{0.06, 0.44, 0.10, 0.14, 0.12, 0.14};
  static constexpr std::string_view aligns = "CLCRRR";
  tableHead(d, widths, {"#", "Particulars", "Qty", "Rate", "Discount", "Amount"}, billW, aligns);
  int serial = 0;
  for (const auto& l : r.Lines) {
    d.setFont("Mono", false, 8);
    d.setTextColour(inkColour);
    const std::string cells[] = {std::to_string(++serial), trim(l.Description, 44), std::to_string(l.Qty),
                                 l.UnitPrice.String(), l.Discount > Paise() ? l.Discount.String() : "—"};
    // The first five cells share one font. The amount is drawn apart because it is bold and ends
    // the row.
    for (std::size_t i = 0; i < 5; ++i)
      d.cell(widths[i] * billW, 5, cells[i], true, Next::Right,
             aligns[i] == 'C' ? Align::Centre : aligns[i] == 'R' ? Align::Right : Align::Left);
    d.setFont("Mono", true, 8);
    d.cell(widths[5] * billW, 5, l.Amount.String(), true, Next::NewLine, Align::Right);
    if (!l.Detail.empty()) {
      d.setFont("Mono", false, 7);
      // Indented past the serial column and 80% wide, so the detail ends at 86%, where the Amount
      // column begins.
      d.setX(billX + 0.06 * billW);
      d.paragraph(0.80 * billW, 3.6, l.Detail);
    }
  }
}

void taxTable(Document& d, const Receipt& r) {
  // The ten shares add up to 1, in step with the ten letters of aligns and the ten cells of each
  // row.
  static const std::vector<double> widths{0.04, 0.24, 0.07, 0.10, 0.07, 0.05, 0.09, 0.11, 0.10, 0.13};
  static constexpr std::string_view aligns = "CLCCCCRRRR";
  tableHead(d, widths, {"#", "Medicine", "HSN", "Batch", "Exp", "Qty", "MRP", "Taxable", "GST", "Amount"}, billW,
            aligns);
  d.setFont("Mono", false, 7);
  int serial = 0;
  for (const auto& l : r.Lines)
    tableRow(d, widths,
             {std::to_string(++serial), trim(l.Description, 24), l.HSN, l.Batch, l.Expiry, std::to_string(l.Qty),
              l.UnitPrice.Display(), l.Taxable.Display(),
              shortestDecimal(l.GSTRateBP / 100.0) + "% " + l.GST.Display(), l.Amount.Display()},
             billW, 4.6, aligns);

  // The summary: per rate in the order the rates first occur, the GST halved into CGST and SGST
  // with an odd paisa going to CGST.
  struct Rate {
    // The rate in hundredths of a percent: 1800 is printed as 18% and 250 as 2.5%.
    int bp;
    Paise taxable, gst;
  };
  std::vector<Rate> rates;
  for (const auto& l : r.Lines) {
    // Lines without GST appear in the table above but not in the summary, so its taxable total can
    // be less than the bill's.
    if (l.GSTRateBP <= 0) continue;
    auto at = std::ranges::find(rates, l.GSTRateBP, &Rate::bp);
    // insert returns the new element's position, which stays good even when the vector has moved
    // its storage to grow.
    if (at == rates.end()) at = rates.insert(rates.end(), Rate{l.GSTRateBP, {}, {}});
    at->taxable += l.Taxable;
    at->gst += l.GST;
  }
  d.setXY(billX, d.y() + 3);
  d.setFont("Mono", true, 7);
  d.setTextColour(mutedColour);
  d.cell(billW, 4, "TAX SUMMARY", false, Next::NewLine);
  static const std::vector<double> sums{0.16, 0.28, 0.28, 0.28};
  tableHead(d, sums, {"Rate", "Taxable", "CGST", "SGST"}, 0.62 * billW, "LRRR");
  d.setFont("Mono", false, 7.5);
  Paise taxable, cgst, sgst;
  for (const auto& rate : rates) {
    // Adding one paisa before halving rounds up: 101 paise give 51 and 50, while 100 give 50 and
    // 50. Taking the second half by subtraction makes the two add up to the GST exactly.
    Paise c((rate.gst + Paise(1)).value() / 2);
    Paise s = rate.gst - c;
    // The totals add the halves already rounded, so each column adds up as printed. Two rates of
    // 101 paise each total 102 CGST and 100 SGST, not 101 and 101.
    taxable += rate.taxable, cgst += c, sgst += s;
    tableRow(d, sums, {shortestDecimal(rate.bp / 100.0) + "%", rate.taxable.Display(), c.Display(), s.Display()},
             0.62 * billW, 4.6, "LRRR");
  }
  d.setFont("Mono", true, 7.5);
  tableRow(d, sums, {"Total", taxable.Display(), cgst.Display(), sgst.Display()}, 0.62 * billW, 4.6, "LRRR");
}

void totals(Document& d, const Receipt& r, bool tax) {
  d.setXY(billX, d.y() + 2.5);
  // An empty cell over the left 60% pushes label and value to the right edge. The font is not set
  // here, so the caller chooses it before each row.
  auto row = [&](std::string_view label, std::string_view value) {
    d.cell(0.6 * billW, 5.6, "", false, Next::Right);
    d.cell(0.22 * billW, 5.6, label, false, Next::Right, Align::Right);
    d.cell(0.18 * billW, 5.6, value, false, Next::NewLine, Align::Right);
  };
  d.setFont("Mono", false, 8);
  d.setTextColour(inkColour);
  const bool discounted = r.Discount > Paise();
  // Without a discount or tax the subtotal is left out and the total stands alone.
  if (discounted || tax) row("Subtotal", r.Subtotal.String());
  if (discounted)
    row(r.DiscountReason.empty() ? "Discount" : "Discount — " + r.DiscountReason, "− " + r.Discount.String());
  // The same order of choice as slipTotalLabel, in the words of the A4 bill; a change to one
  // usually belongs in the other.
  std::string label = r.TotalLabel;
  if (label.empty()) label = !r.Note.empty()     ? "Total due"
                             : r.Mode.empty()    ? "Total paid"
                                                 : "Total paid (" + modeName(r.Mode) + ")";
  d.setFont("Mono", true, 11);
  row(label, r.Total.Display());
  d.setFont("Mono", false, 7.5);
  d.cell(billW, 4.5, InWords(r.Total), false, Next::NewLine);
}

void notes(Document& d, const Receipt& r, bool tax) {
  double y = d.y() + 2;
  d.setDrawColour(ruleColour);
  d.setLineWidth(0.2);
  d.line(billX, y, billX + billW, y);
  d.setXY(billX, y + 2);
  d.setFont("Mono", false, 7);
  d.setTextColour(mutedColour);
  // The exemption wins when both apply. A bill that is neither exempt nor a tax invoice gets no
  // standing sentence.
  if (r.Exempt)
    d.paragraph(billW, 3.8, "Healthcare services and diagnostics are exempt from GST. This is not a tax invoice.");
  else if (tax)
    d.paragraph(billW, 3.8, "MRP is inclusive of all taxes. Goods once sold are not returnable except as permitted by law.");
  if (!r.Note.empty()) d.paragraph(billW, 3.8, r.Note);
  if (!r.Advice.empty()) {
    d.setFont("Mono", true, 7.5);
    d.setTextColour(inkColour);
    d.paragraph(billW, 4, r.Advice);
  }
}

// The box and its captions take 20 mm; they go to a new page together rather than apart.
void signature(Document& d, const Receipt& r) {
  // Top of the box. The lowest text starts 16 mm below it and is 4 mm high, which gives the 20 mm
  // tested next; the 14 is the page's bottom margin set in drawA4Bill.
  double c = d.y() + 6;
  if (c + 20 > d.pageHeight() - 14) {
    d.addPage();
    // Read again because the new page puts the cursor below its header.
    c = d.y();
  }
  d.setFont("Mono", false, 7);
  d.setTextColour(mutedColour);
  d.setXY(billX, c + 16);
  const std::string by = r.ByLabel.empty() ? "Collected by" : r.ByLabel;
  // The cell is drawn even when nobody is named, then left empty.
  d.cell(0.5 * billW, 4, r.CollectedBy.empty() ? "" : by + " " + r.CollectedBy, false, Next::Right);
  const double boxX = billX + billW - 42;
  d.setDrawColour(ruleColour);
  d.setLineWidth(0.2);
  d.setDash({1, 1});
  d.rect(boxX, c, 42, 14, false, true);
  // Back to solid lines, or whatever is drawn later would be dashed as well.
  d.setDash({});
  d.setXY(boxX, c + 15);
  d.cell(42, 4, "Signature & clinic stamp", false, Next::Right, Align::Centre);
}

}  // namespace

// 12345 paise give "Rupees one hundred and twenty-three and forty-five paise only". Zero gives
// "Rupees zero only", and whole rupees leave the paise out.
std::string InWords(Paise amount) {
  const std::int64_t v = amount.value();
  // The magnitude as unsigned, so that the most negative amount has one too.
  const std::uint64_t abs = v < 0 ? 0 - std::uint64_t(v) : std::uint64_t(v);
  std::string out = v < 0 ? "Minus Rupees " : "Rupees ";
  out += spell(abs / 100);
  if (abs % 100 > 0) out += " and " + spell(abs % 100) + " paise";
  return out + " only";
}

std::string money(Paise amount) {
  std::string s = amount.Display();
  // Drops the last three characters of whole amounts, so it depends on Display ending in a point
  // and two digits: 500.00 becomes 500.
  if (amount.value() % 100 == 0) s.resize(s.size() - 3);
  return s;
}

// Splits at the first " + " and calls itself on the rest, so "cash + upi + account" becomes "Cash
// + UPI + On account". The 3 is the length of the separator.
std::string modeName(std::string_view mode) {
  // A bill paid in several modes holds them all, in the order paid: each part is named.
  if (auto plus = mode.find(" + "); plus != std::string_view::npos)
    return modeName(mode.substr(0, plus)) + " + " + modeName(mode.substr(plus + 3));
  if (mode.empty()) return {};
  if (lowerEquals(mode, "upi")) return "UPI";
  if (lowerEquals(mode, "account")) return "On account";
  return capitalised(mode);
}

std::string describePatient(const Receipt& r) {
  // An age of 0 is taken as not known and left out, as are an empty sex and code, so no separator
  // is left hanging.
  return joinNonEmpty(" · ", r.Age > 0 ? fmt::format("{} years", r.Age) : std::string(),
                      r.Sex.empty() ? std::string() : capitalised(r.Sex), r.PatientCode);
}

std::unique_ptr<Document> drawSlip(const Receipt& r) {
  // Laid out on pages of the longest length, the last then cut to where the drawing ended; every
  // page after the first opens with the clinic's name and "continued".
  auto d = newDoc("P", "", slipW, slipPageMax);
  // The right margin is what remains: 80 - 4 - 72 = 4 mm.
  d->setMargins(slipLeft, slipTop, slipW - slipLeft - slipUsable);
  d->setAutoPageBreak(true, slipBottom);
  // The first page is opened before the header is set, so "continued" does not appear on it.
  d->addPage();
  Slip s{*d};
  const std::string clinic = upper(r.ClinicName);
  // The header may run on any later page break, so it holds its own copy of the name. The document
  // is held by plain pointer, as the header belongs to it and shared ownership would keep it alive
  // for ever.
  d->setHeader([doc = d.get(), clinic] {
    Slip head{*doc};
    head.centred(clinic, true, false, 10);
    head.centred("continued", false, true, 6.5);
    head.rule();
  });

  s.centred(clinic, true, false, 10);
  if (!r.Subtitle.empty()) s.centred(r.Subtitle, false, true, 6.5);
  // A phone number already written in the subtitle is not printed a second time.
  if (!r.Phone.empty() && r.Subtitle.find(r.Phone) == std::string::npos) s.centred("Ph " + r.Phone, false, true, 6.5);
  s.rule();
  if (!r.Token.empty()) {
    s.centred("TOKEN", false, true, 6.5);
    s.centred(r.Token, true, false, 22);
    if (!r.Doctor.empty()) s.centred(r.Room.empty() ? r.Doctor : r.Doctor + " · " + r.Room, false, true, 7);
    s.rule();
  }
  if (!r.Heading.empty()) {
    s.centred(r.Heading, true, false, 9);
    s.rule();
  }

  d->setFont("Mono", false, 7);
  d->setTextColour(inkColour);
  d->paragraph(slipUsable, 4, r.AgeSex.empty() ? r.PatientName : r.PatientName + ", " + r.AgeSex);
  if (!r.PatientCode.empty()) s.pair("Patient no.", r.PatientCode, false, 7);
  if (!r.Number.empty()) s.pair(r.NumberLabel.empty() ? "Bill no." : r.NumberLabel, r.Number, false, 7);
  // The line is taken even when there is no issue time, and stays blank.
  d->cell(slipUsable, 4, r.IssuedAt ? documentTime(*r.IssuedAt) : std::string(), false, Next::NewLine);
  if (auto again = Reprinted(r); !again.empty()) d->cell(slipUsable, 4, again, false, Next::NewLine);

  if (!r.Lines.empty()) {
    s.rule();
    // Each line at its price before the discount, so that the lines less the discount make the total.
    for (const auto& l : r.Lines) {
      // A quantity is shown from 2 upwards, and the description is then cut to 22 instead of 26 to
      // leave space for it.
      s.pair(l.Qty < 2 ? trim(l.Description, 26) : fmt::format("{} ×{}", trim(l.Description, 22), l.Qty),
             money(l.Amount + l.Discount), false, 7);
      if (!l.Detail.empty()) {
        d->setFont("Mono", false, 6);
        d->paragraph(slipUsable, 3, l.Detail);
      }
    }
    if (r.Discount > Paise()) s.pair("Discount", "− " + money(r.Discount), false, 7);
    slipTotal(s, r);
    // Without a heading the note is not printed here; it still turns the total's label to DUE when
    // no label is given.
    if (!r.Heading.empty() && !r.Note.empty()) {
      s.down(1);
      d->setFont("Mono", false, 6.5);
      for (auto line : noteLines(r.Note)) d->paragraph(slipUsable, 3.4, line);
    }
  }
  s.rule();
  if (r.Exempt) s.centred("Not a tax invoice · GST exempt", false, true, 6);
  if (!r.Token.empty()) {
    s.room(1 + 10 + 2 * 3);  // the barcode and its two captions
    s.down(1);
    // The captions depend on the barcode, so a token that cannot be encoded leaves neither bars
    // nor an instruction to scan them.
    if (drawBarcode(*d, r.Token, slipLeft, d->y(), slipUsable, 9) > 0) {
      // 9 mm of bars and 1 mm of space, the 10 counted in the room asked for above.
      s.down(10);
      s.centred(r.Token, false, true, 6);
      s.centred("Scan at lab & procedure room", false, true, 6);
    }
  }
  if (!r.Advice.empty()) {
    s.rule();
    d->setFont("Mono", true, 7);
    d->setTextColour(inkColour);
    d->paragraph(slipUsable, 3.6, r.Advice);
  }
  if (!r.PayQR.empty()) drawQR(s, r);
  s.down(1);
  s.centred(r.CreditLine, false, true, 6);
  // Must come last, as the page is cut 5 mm below the cursor and anything drawn later would fall
  // outside it.
  d->resizePage(slipW, d->y() + 5);
  return d;
}

Doc TokenSlip(const Receipt& r) {
  auto d = drawSlip(r);
  // A slip without a bill number takes its name from the token.
  return output(*d, "slip-" + safe(r.Number.empty() ? r.Token : r.Number) + ".pdf");
}

std::unique_ptr<Document> drawA4Bill(const Receipt& r) {
  // Decided once and handed on, so that the letterhead, table, totals and notes agree on which
  // kind of bill this is.
  const bool tax = isTaxInvoice(r);
  auto d = newDoc("P", "A4");
  Document* doc = d.get();
  // The band and footer draw from their own copy: the document may outlive the caller's receipt.
  auto band = std::make_shared<const Receipt>(r);
  // Header and footer are set before the first page is added, unlike on the slip, so page one
  // carries them too.
  d->setHeader([doc, band, tax] {
    doc->setXY(billX, 15);
    letterhead(*doc, tax, billX, billW, *band);
  });
  d->setFooter([doc, band] { sheetFooter(*doc, billX, billW, *band); });
  d->aliasPages("{nb}");
  // 30 mm at the top keeps the body below the letterhead, which starts at 15. The right margin
  // comes to 210 - 16 - 178 = 16 mm, equal to the left.
  d->setMargins(billX, 30, 210 - billX - billW);
  d->setAutoPageBreak(true, 14);
  d->addPage();

  // The blocks run in printed order, each from the cursor the last one left; signature comes at
  // the end because it may open a new page.
  partyBlocks(*d, r);
  if (tax) taxTable(*d, r);
  else serviceTable(*d, r);
  totals(*d, r, tax);
  notes(*d, r, tax);
  signature(*d, r);
  return d;
}

Doc A4Bill(const Receipt& r) {
  auto d = drawA4Bill(r);
  return output(*d, safe(r.Number) + ".pdf");
}

}  // namespace sv::pdf
