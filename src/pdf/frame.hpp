#pragma once
// The A4 frame of money documents and registers: the printed clinic band and the footer band
// of every page, table heads and rows. Always in the Mono fonts, never a letterhead's own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "pdf/writer.hpp"

namespace sv::pdf {

// The header fields of a money document that the frame draws from.
struct Receipt {
  std::string ClinicName;
  std::string Subtitle;
  std::string Phone;
  std::string Registration;
  std::string GSTIN;
  std::string DrugLicence;
  std::string Hours;
  std::string CreditLine;
  std::string Number;
  std::string Kind;
  std::optional<Time> IssuedAt;
  std::optional<Time> PrintedAt;
};

// "05 Mar 2025, 3:07 PM", in the local zone.
std::string documentTime(Time t);
// "Reprinted " and the print time when the copy is printed 15 minutes or more after issue; else empty.
std::string Reprinted(const Receipt& r);

// The band: drawn from the current position as the document's header function.
void letterhead(Document& d, bool taxInvoice, double x, double W, const Receipt& r);
// The footer band: the document's footer function.
void sheetFooter(Document& d, double x, double W, const Receipt& r);
// Widths are fractions of scale (the table's width in mm); aligns holds one of "L", "C", "R" per
// column ("L" where it is short).
void tableHead(Document& d, const std::vector<double>& widths, const std::vector<std::string>& titles, double scale,
               std::string_view aligns);
void tableRow(Document& d, const std::vector<double>& widths, const std::vector<std::string>& cells, double scale,
              double height, std::string_view aligns);

}  // namespace sv::pdf
