#pragma once
// The drawing steps of letterhead sheets that the forms, the stay bill and the sheets after them
// share. Each draws at the sheet's current position, from the left text edge (16 mm) across the
// sheet's width `w`, in its body family; blocks that must stay whole ask for their room first.

#include <string>
#include <string_view>
#include <vector>

#include "domain/money.hpp"
#include "pdf/sheet.hpp"

namespace sv::pdf {

inline constexpr Colour sectionFill{240, 244, 243};
inline constexpr Colour bannerFill{251, 230, 213};
inline constexpr Colour bannerInk{180, 84, 31};

// Down by the given millimetres, back at the left text edge.
void down(Sheet& s, double mm);
// A band across the text width, 6 mm high, that marks a document as not final (provisional, open,
// draft); the position goes 3 mm under it.
void banner(Sheet& s, std::string_view text);

// A shaded band that opens a section: the title in the accent colour, the subtitle muted after it.
void section(Sheet& s, std::string_view title, std::string_view subtitle);
// One question of a form: its number (may be empty), its label and the answer, or a line to
// write on when the answer is empty. The item is as tall as its longer side, moved whole to a new
// page when it does not fit.
void item(Sheet& s, std::string_view number, std::string_view label, std::string_view answer);
// A paragraph across the text width.
void para(Sheet& s, std::string_view text);
// A signature line on the right half with the printed name over the label.
void signature(Sheet& s, std::string_view label, std::string_view name);
// The boxed notice that disclosing the sex of a foetus is an offence.
void notice(Sheet& s);

// One line of a money table: on a bill a charge (negative for a return or discount).
struct BillLine {
  std::string Description;
  std::string From;  // the source of the charge: the ward, the pharmacy
  Paise Amount;
};
// A day of a money table: its heading (none when Label is empty), its lines and its total.
struct BillDay {
  std::string Label;
  std::string Where;
  std::vector<BillLine> Lines;
  Paise Total;
};
// A closing figure; a bold one is a final figure with a rule above it.
struct BillTotal {
  std::string Label;
  Paise Amount;
  bool Bold = false;
};

struct StayBill;
// The facts block of a stay bill: who the patient is, where, under whom, and who pays.
void who(Sheet& s, const StayBill& bill);
// A money table of three columns (with the source column: the title, "FROM", "AMOUNT"; without
// it the title, an empty head, "AMOUNT"); long descriptions wrap and their rows grow.
void lines(Sheet& s, std::string_view title, const std::vector<BillDay>& days, bool withSource);
// The closing figures at the right of the page, kept on one page.
void totals(Sheet& s, const std::vector<BillTotal>& figures);
// A small muted paragraph; nothing for an empty text.
void note(Sheet& s, std::string_view text);
// "₹1,500.00", or "- ₹200.00" for a negative amount.
std::string signedAmount(Paise amount);

}  // namespace sv::pdf
