/*
 * Lays out register tables on landscape A4, one section after another. drawRegisterBook installs
 * the header and footer callbacks, and drawSection then opens a page and adds rows, totals,
 * summary and signatures downwards from the current position. Because the header callback also
 * draws the title line and column heads, they return on each page a long section runs on to. A
 * shared Book tells the callbacks which section they are drawing for. The step functions set their
 * own fonts and colours, and those that measure text do so after setting the font.
 */
#include "pdf/register.hpp"

#include "core/text.hpp"
#include "core/time.hpp"
#include "pdf/text.hpp"

namespace sv::pdf {
namespace {

// 12 + 273 leaves 12 mm of the 297 mm page at the right.
constexpr double left = 12, width = 273;
constexpr double breakMargin = 14;  // nothing ends lower than 196 mm from the top
constexpr double rowHeight = 5, totalsHeight = 6.4, headHeight = 6.4;
constexpr double signatureLength = 62;

std::vector<double> widthsOf(const Register& r) {
  std::vector<double> out;
  for (auto& c : r.Columns) out.push_back(c.Width);
  return out;
}

// One letter per column, as tableRow takes them; a blank alignment counts as left, which also
// keeps Align[0] from being read on an empty string.
std::string alignsOf(const Register& r) {
  std::string out;
  for (auto& c : r.Columns) out += c.Align.empty() ? 'L' : c.Align[0];
  return out;
}

// Each cell cut to its column in the font in force; cells past the last column are left out.
std::vector<std::string> fitted(Document& d, const Register& r, const std::vector<std::string>& cells) {
  std::vector<std::string> out;
  for (std::size_t j = 0; j < r.Columns.size() && j < cells.size(); ++j)
    out.push_back(fitCell(d, cells[j], r.Columns[j].Width * width));
  return out;
}

// A block that must stay on one page starts the next one (under the repeated header) when it
// would pass the break.
void keep(Document& d, double height) {
  // A 5 mm row at y = 191 ends on 196 and stays; at 192 it would end on 197 and moves. The new
  // page runs the header callback, so callers must read d.y() and choose fonts and colours after
  // this call.
  if (d.y() + height > d.pageHeight() - breakMargin) d.addPage();
}

// "5 Mar 2026, 9:07 AM" in the local zone.
std::string madeAt(Time t) { return fmt::format("{} {}, {}", dayMonth(t), localParts(t).year, clock12(t)); }

void pageHeader(Document& d, const Register& r) {
  d.setXY(left, 12);
  letterhead(d, false, left, width, r);
  registerTitle(d, r);
  registerHeadRow(d, r);
}

// The opening addPage draws the header, so the section must already be the book's `drawing`.
// Totals are left out when there are no rows, but the summary and signatures still follow the
// empty notice.
void drawSection(Document& d, const Register& r) {
  d.addPage();
  if (r.Rows.empty()) {
    d.setXY(left, d.y() + 4);
    d.setFont("Mono", false, 8);
    d.setTextColour(mutedColour);
    d.cell(width, 6, r.Empty, false, Next::NewLine, Align::Centre);
    d.setTextColour(inkColour);
  }
  for (std::size_t i = 0; i < r.Rows.size(); ++i) registerRowLine(d, r, r.Rows[i], i);
  if (!r.Rows.empty() && !r.Totals.empty()) registerTotals(d, r);
  if (!r.Summary.empty()) registerSummary(d, r);
  if (!r.Signatures.empty()) registerSignatures(d, r);
}

}  // namespace

// Flattens and cleans the text first, then drops one cluster at a time from the end until it fits.
// Widths are measured in the current font, so the font the cell will be printed in must be set
// before the call.
std::string fitCell(Document& d, std::string_view text, double w) {
  std::string flat;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // one break, one space
    flat += text[i] == '\n' || text[i] == '\r' ? ' ' : text[i];
  }
  // Bytes are made valid UTF-8 before they are measured or split into clusters.
  const std::string clean = validUTF8(trimSpace(flat));
  const double room = w - 1.6;
  if (clean.empty() || d.textWidth(clean) <= room) return clean;
  // Text that gets here has at least one cluster, so bounds holds two or more entries and size() -
  // 2 can't wrap. Five clusters give six bounds, and the search starts with four clusters and the
  // mark; a single cluster skips the loop and gives an empty string.
  auto bounds = clusterBounds(clean);
  // bounds[k] ends the first k clusters; the longest prefix that fits with its "…" wins.
  for (std::size_t k = bounds.size() - 2; k >= 1; --k) {
    std::string candidate = clean.substr(0, bounds[k]) + "…";
    if (d.textWidth(candidate) <= room) return candidate;
  }
  return {};
}

// The two halves share one line: the first cell leaves the position at its right, and the second
// ends the line.
void registerTitle(Document& d, const Register& r) {
  d.setFont("Mono", false, 6.3);
  d.setTextColour(mutedColour);
  std::string made = r.IssuedAt ? "System-generated on " + madeAt(*r.IssuedAt) : "System-generated";
  if (!r.CollectedBy.empty()) made += " by " + r.CollectedBy;
  d.setX(left);
  d.cell(width / 2, 3.8, made, false, Next::Right, Align::Left);
  d.cell(width / 2, 3.8, r.Note, false, Next::NewLine, Align::Right);
  d.setXY(left, d.y() + 1.8);
  d.setTextColour(inkColour);
}

void registerHeadRow(Document& d, const Register& r) {
  d.setFont("Mono", true, 6.8);
  d.setTextColour(mutedColour);
  d.setFillColour(registerHeadFill);
  d.setDrawColour(brandTeal);
  d.setLineWidth(0.4);
  std::vector<std::string> titles;
  for (auto& c : r.Columns) titles.push_back(upper(c.Title));
  tableRow(d, widthsOf(r), titles, width, headHeight, alignsOf(r), true);
}

// keep comes first so that the settings below are made after any new page's header. Rows are
// always filled, so even ones need an explicit white: row 0 is white and row 1 shaded.
void registerRowLine(Document& d, const Register& r, const std::vector<std::string>& row, std::size_t i) {
  keep(d, rowHeight);
  d.setFont("Mono", false, 7);
  d.setTextColour(inkColour);
  d.setFillColour(i % 2 == 1 ? zebraFill : Colour{255, 255, 255});
  d.setDrawColour(ruleColour);
  d.setLineWidth(0.15);
  tableRow(d, widthsOf(r), fitted(d, r, row), width, rowHeight, alignsOf(r), true);
}

void registerTotals(Document& d, const Register& r) {
  keep(d, totalsHeight);
  d.setFont("Mono", true, 7);
  d.setTextColour(inkColour);
  d.setFillColour(registerHeadFill);
  d.setDrawColour(brandTeal);
  d.setLineWidth(0.4);
  auto widths = widthsOf(r);
  // The rule is as long as the columns really are, not the full width: shares of 0.5 and 0.25 give
  // 204.75 mm.
  double across = 0;
  for (double w : widths) across += w * width;
  d.setX(left);
  tableRow(d, widths, fitted(d, r, r.Totals), width, totalsHeight, alignsOf(r), true, false);
  // The rule above, drawn over the fill.
  d.line(left, d.y() - totalsHeight, left + across, d.y() - totalsHeight);
}

void registerSummary(Document& d, const Register& r) {
  d.setXY(left, d.y() + 2.5);
  d.setFont("Mono", false, 7.5);
  d.setTextColour(mutedColour);
  // Measured in the font just set; a summary too wide for one line is wrapped as a paragraph
  // instead.
  if (d.textWidth(r.Summary) > width)
    d.paragraph(width, 4, r.Summary, Align::Right);
  else
    d.cell(width, 5, r.Summary, false, Next::NewLine, Align::Right);
}

void registerSignatures(Document& d, const Register& r) {
  // The lines, their labels and the space after them stay together.
  keep(d, 12 + 1 + 4 + 6);
  // Read after keep, which may have moved to a new page.
  const double y = d.y() + 12;
  const std::size_t n = r.Signatures.size();
  // The lines spread from edge to edge: three leave gaps of (273 - 186) / 2 = 43.5 mm and start at
  // 12, 117.5 and 223. A single line has no gap to divide and stands at the right. Up to four fit
  // side by side, taking 248 mm.
  const double gap = n > 1 ? (width - signatureLength * double(n)) / double(n - 1) : 0;
  d.setFont("Mono", false, 6.8);
  d.setTextColour(mutedColour);
  d.setDrawColour(mutedColour);
  d.setLineWidth(0.25);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = n == 1 ? left + width - signatureLength : left + double(i) * (signatureLength + gap);
    d.line(x, y, x + signatureLength, y);
    d.setXY(x, y + 1);
    d.cell(signatureLength, 4, r.Signatures[i], false, Next::Right, Align::Centre);
  }
  // The label cells only move to the right, so the position is set below the whole block by hand.
  d.setXY(left, y + 1 + 4 + 6);
  d.setTextColour(inkColour);
}

std::unique_ptr<Document> drawRegisterBook(const std::vector<Register>& sections) {
  auto d = newDoc("L", "A4");
  d->setMargins(left, 12, 297 - left - width);
  d->setAutoPageBreak(true, breakMargin);
  d->aliasPages("{nb}");
  // Returning before the callbacks are installed keeps this page free of band and footer.
  if (sections.empty()) {
    d->addPage();
    return d;
  }
  // The band and footer of a page are those of the section that began it; they draw from the
  // document's own copy, which may outlive the caller's sections.
  struct Book {
    std::vector<Register> sections;
    // The section being drawn now; set before its first page is opened.
    const Register* drawing = nullptr;
    // The section whose header the open page carries. It is kept apart from `drawing`, which has
    // already moved on when a section's last page gets its footer.
    const Register* page = nullptr;
  };
  // The callbacks share ownership of the copy, so it lives as long as they do. `drawing` and
  // `page` point into its vector, which must not be changed after this.
  auto book = std::make_shared<Book>(Book{sections});
  Document* doc = d.get();
  d->setHeader([doc, book] {
    book->page = book->drawing;
    pageHeader(*doc, *book->page);
  });
  d->setFooter([doc, book] { sheetFooter(*doc, left, width, *book->page); });
  // Runs over the copy, not the parameter, because the addresses stored here are still used by the
  // footer after this function returns.
  for (auto& s : book->sections) {
    book->drawing = &s;
    drawSection(*doc, s);
  }
  return d;
}

Doc RegisterBook(const std::vector<Register>& sections, std::string filename) {
  auto d = drawRegisterBook(sections);
  return output(*d, std::move(filename));
}

Doc RegisterSheet(const Register& r) { return RegisterBook({r}, safe(lower(r.Kind) + "-" + r.Number) + ".pdf"); }

}  // namespace sv::pdf
