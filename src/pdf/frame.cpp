/*
 * Draws the frame of a page from a Receipt's header fields, and the rows of its tables. letterhead
 * works down from the current position and leaves it under its rule, where the content starts,
 * while sheetFooter measures up from the bottom of the page. tableHead draws through tableRow, so
 * a head and its rows line up when the caller passes both the same widths and scale.
 */
#include "pdf/frame.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "pdf/sheet.hpp"
#include "pdf/text.hpp"

namespace sv::pdf {
namespace {

// A column past the end of aligns, or with a letter other than "R" or "C", is set left.
Align alignAt(std::string_view aligns, std::size_t i) {
  char a = i < aligns.size() ? aligns[i] : 'L';
  return a == 'R' ? Align::Right : a == 'C' ? Align::Centre : Align::Left;
}

}  // namespace

std::string documentTime(Time t) {
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto p = localParts(t);
  // Hours 0 and 12 both print as 12, and 15 prints as 3; AM or PM tells them apart.
  int hour = p.hour % 12 == 0 ? 12 : p.hour % 12;
  return fmt::format("{:02d} {} {}, {}:{:02d} {}", p.day, months[p.month - 1], p.year, hour, p.minute,
                     p.hour < 12 ? "AM" : "PM");
}

std::string Reprinted(const Receipt& r) {
  // Both times must be known. A copy printed 14 minutes after issue is not marked, one at exactly
  // 15 is.
  if (!r.IssuedAt || !r.PrintedAt || *r.PrintedAt - *r.IssuedAt < std::chrono::minutes(15)) return {};
  return "Reprinted " + documentTime(*r.PrintedAt);
}

void letterhead(Document& d, bool taxInvoice, double x, double W, const Receipt& r) {
  const double y0 = d.y();
  // The clinic's logo in its square, else the square alone.
  if (!drawLogo(d, r.Logo, r.LogoType, x, y0, 11, 11)) {
    d.setFillColour(badgeFill);
    d.roundedRect(x, y0, 11, 11, 2.4, true, false);
  }

  d.setXY(x + 14, y0);
  d.setFont("Mono", true, 12);
  d.setTextColour(inkColour);
  d.cell(0.6 * W - 14, 5.5, upper(r.ClinicName), false, Next::Below);
  d.setFont("Mono", false, 7);
  d.setTextColour(mutedColour);
  std::string address = r.Subtitle;
  // The phone is added only when the subtitle does not already contain it, compared as exact text.
  if (!r.Phone.empty() && r.Subtitle.find(r.Phone) == std::string::npos)
    address = std::string(trimSpace(r.Subtitle + " · Ph " + r.Phone));
  d.cell(0.6 * W - 14, 3.8, address, false, Next::Below);
  std::string registration;
  // A tax invoice shows the GSTIN, with the drug licence only beside it; other documents show the
  // clinic's registration. An empty result takes no line.
  if (taxInvoice) {
    if (!r.GSTIN.empty()) registration = "GSTIN " + r.GSTIN;
    if (!r.GSTIN.empty() && !r.DrugLicence.empty()) registration += " · DL " + r.DrugLicence;
  } else if (!r.Registration.empty()) {
    registration = "Clinic Reg. " + r.Registration;
  }
  if (!registration.empty()) d.cell(0.6 * W - 14, 3.8, registration, false, Next::Below);

  d.setXY(x + 0.6 * W, y0);
  d.setFont("Mono", true, 10);
  d.setTextColour(inkColour);
  d.cell(0.4 * W, 5, upper(r.Kind), false, Next::Below, Align::Right);
  d.setFont("Mono", false, 7);
  d.setTextColour(mutedColour);
  d.cell(0.4 * W, 3.8, r.Number, false, Next::Below, Align::Right);
  d.cell(0.4 * W, 3.8, r.IssuedAt ? documentTime(*r.IssuedAt) : std::string(), false, Next::Below, Align::Right);
  if (auto again = Reprinted(r); !again.empty()) d.cell(0.4 * W, 3.8, again, false, Next::Below, Align::Right);

  // The position is now under the right column. Its three lines take 12.6 mm, which puts the rule
  // at y0 + 13.6, clear of the 11 mm logo and of a full left column (13.1); a reprint line moves
  // it to y0 + 17.4.
  const double ruleY = std::max(y0 + 13, d.y() + 1);
  d.setDrawColour(brandTeal);
  d.setLineWidth(0.7);
  d.line(x, ruleY, x + W, ruleY);
  d.setXY(x, ruleY + 4);
}

void sheetFooter(Document& d, double x, double W, const Receipt& r) {
  const double ruleY = d.pageHeight() - 14;
  d.setDrawColour(ruleColour);
  d.setLineWidth(0.2);
  d.line(x, ruleY, x + W, ruleY);
  d.setXY(d.leftMargin(), ruleY + 1.8);
  d.setFont("Mono", false, 6.5);
  d.setTextColour(mutedColour);
  d.cell(0.4 * W, 4, joinNonEmpty(" · ", r.ClinicName, r.Hours), false, Next::Right, Align::Left);
  d.cell(0.3 * W, 4, r.CreditLine, false, Next::Right, Align::Centre);
  // The doubled braces come out of fmt as a literal {nb}, a placeholder, because the number of
  // pages is not yet known while a page is being drawn.
  d.cell(0.3 * W, 4, fmt::format("Page {} of {{nb}}", d.pageNo()), false, Next::Right, Align::Right);
}

void tableHead(Document& d, const std::vector<double>& widths, const std::vector<std::string>& titles, double scale,
               std::string_view aligns) {
  d.setFont("Mono", true, 7);
  d.setTextColour(mutedColour);
  d.setFillColour(headFill);
  d.setDrawColour(ruleColour);
  d.setLineWidth(0.2);
  std::vector<std::string> caps;
  for (auto& t : titles) caps.push_back(upper(t));
  tableRow(d, widths, caps, scale, 6, aligns, true);
  // Only the text colour is put back; the bold size 7 font stays set, so the caller chooses the
  // font for its rows.
  d.setTextColour(inkColour);
}

void tableRow(Document& d, const std::vector<double>& widths, const std::vector<std::string>& cells, double scale,
              double height, std::string_view aligns, bool fill, bool border) {
  // The widths decide the number of columns: a missing cell is drawn empty, so that fill and
  // border still run the full width, and surplus cells are ignored.
  for (std::size_t i = 0; i < widths.size(); ++i)
    d.cell(widths[i] * scale, height, i < cells.size() ? std::string_view(cells[i]) : std::string_view(), border,
           i + 1 == widths.size() ? Next::NewLine : Next::Right, alignAt(aligns, i), fill);
}

}  // namespace sv::pdf
