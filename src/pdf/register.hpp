#pragma once
// Registers: landscape A4 tables under the clinic's printed band (the A4 frame), one or several
// sections to a document with the pages counted across all of them. Every cell arrives as text
// its caller has formatted; nothing here adds or reads a database. Always in the Mono fonts.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/frame.hpp"
#include "pdf/sheet.hpp"

namespace sv::pdf {

// A column: its head (printed in capitals), its share of the printable width and its alignment
// ("L", "C" or "R") for the head, every cell and the total. The reports' tables use it too.
struct RegisterColumn {
  std::string Title;
  double Width = 0;  // times 273 mm; callers give shares that add up to 1
  std::string Align;
};

// One section. Of the receipt it reads the band's fields, Kind and Number (also the file name of a
// one-section register), IssuedAt and CollectedBy (the title line), Hours and CreditLine (the footer).
struct Register : Receipt {
  std::vector<RegisterColumn> Columns;
  std::vector<std::vector<std::string>> Rows;  // cell j under column j
  std::vector<std::string> Totals;
  std::string Summary;  // one closing line, to the right
  std::string Empty;    // shown in place of rows when there are none
  std::string Note;     // at the right of every page's title line (the receipt's own Note is not read)
  std::vector<std::string> Signatures;
};

inline constexpr Colour registerHeadFill{238, 241, 240};
inline constexpr Colour zebraFill{247, 249, 248};

// One section, named after its kind in small letters and its number: "op-register-1-Mar-2026.pdf".
Doc RegisterSheet(const Register& r);
// The sections in order, each from a new page, as one PDF under the file name. No sections give
// one blank page.
Doc RegisterBook(const std::vector<Register>& sections, std::string filename);
// The book before it is written, for a look at its pages.
std::unique_ptr<Document> drawRegisterBook(const std::vector<Register>& sections);

// The steps of a section, each drawn at the current position.
void registerTitle(Document& d, const Register& r);
void registerHeadRow(Document& d, const Register& r);
// Row i of the section (from 0): odd rows shaded; moved whole to a new page when it would pass the break.
void registerRowLine(Document& d, const Register& r, const std::vector<std::string>& row, std::size_t i);
void registerTotals(Document& d, const Register& r);
void registerSummary(Document& d, const Register& r);
void registerSignatures(Document& d, const Register& r);
// The text on one line within the width less 1.6 mm in the current font: line breaks as spaces,
// trimmed, and when too wide cut between grapheme clusters with "…"; empty when not even one
// cluster and "…" fit.
std::string fitCell(Document& d, std::string_view text, double width);

}  // namespace sv::pdf
