#pragma once
// The A4 frame of money documents and registers: the printed clinic band and the footer band
// of every page, table heads and rows. Always in the Mono fonts, never a letterhead's own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "domain/money.hpp"
#include "pdf/writer.hpp"

namespace sv::pdf {

// One line of a money document.
struct Line {
  std::string Description;
  int Qty = 0;
  Paise UnitPrice;  // on a tax invoice the MRP
  Paise Discount;
  Paise Amount;     // after the line's discount
  std::string HSN;
  std::string Batch;
  std::string Expiry;
  int GSTRateBP = 0;  // 1200 is 12 %
  Paise Taxable;
  Paise GST;          // the GST within Amount
  std::string Detail; // smaller text under the line
};

// The model of every money document: the 80 mm slip and the A4 bill or tax invoice. The frame
// draws from its header fields; registers fill only those. Times are printed in the local zone.
struct Receipt {
  std::string ClinicName;
  std::string Subtitle;
  std::string Phone;
  std::string Registration;
  std::string GSTIN;  // empty unless the clinic is registered and something on the document carries GST
  std::string DrugLicence;
  std::string Hours;
  std::string CreditLine;
  std::string Logo;      // drawn in the band's square when it can be read
  std::string LogoType;  // "PNG" or "JPG"; anything else means no logo
  std::string Number;
  std::string Kind;
  std::optional<Time> IssuedAt;
  std::optional<Time> PrintedAt;

  std::string PatientName;
  std::string PatientCode;
  std::string AgeSex;
  int Age = 0;  // years; 0 when not known
  std::string Sex;
  std::string Address;
  std::string PatientPhone;
  std::string DiscountReason;
  std::string Token;
  std::string Room;
  std::string Doctor;
  std::string DoctorQuals;
  std::string DoctorRegNo;
  std::string CollectedBy;
  std::vector<std::vector<bool>> PayQR;  // a UPI payment QR code's modules, row by row, true for dark
  std::string PayNote;
  std::vector<Line> Lines;
  Paise Subtotal;
  Paise Discount;
  Paise Total;
  std::string Mode;  // as stored: "cash", "upi", "card", "account", ...
  bool Exempt = false;
  std::string Note;  // lines separated by line feeds; on a bill without TotalLabel it means unpaid
  std::string Advice;
  std::string Heading;      // of a document other than a bill; lets the slip print the note
  std::string NumberLabel;  // "Bill no." when empty
  std::string TotalLabel;
  std::string ByLabel;      // "Collected by" when empty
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
// A row's cells in the current font and colours: filled when asked (a shaded row), each with a
// bottom border unless it is left out (a row ruled above instead).
void tableRow(Document& d, const std::vector<double>& widths, const std::vector<std::string>& cells, double scale,
              double height, std::string_view aligns, bool fill = false, bool border = true);

}  // namespace sv::pdf
