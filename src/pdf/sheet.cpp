/*
 * Builds the frame a letterhead PDF is drawn in: a document with its fonts, a header block, a
 * footer and page breaks that keep blocks whole. newSheet tries the letterhead's fonts, sets
 * margins and footer and adds the first page; header then draws at its top and leaves the cursor
 * where content begins. The footer callback holds a raw pointer to its Sheet, so the Sheet must
 * outlive the last page added and the writing out. The document keeps its first error and stops
 * drawing, so a bad font is tried elsewhere and a bad logo's error is cleared.
 */
#include "pdf/sheet.hpp"

#include <algorithm>

namespace sv::pdf {

Colour accentColour(std::string_view name) {
  for (auto& [n, c] : accentColours)
    if (n == name) return c;
  return {};
}

std::unique_ptr<Document> newDoc(std::string_view orientation, std::string_view size, double width, double height) {
  auto d = std::make_unique<Document>(orientation, size, width, height);
  d->addFont("Mono", false, Builtin::MonoRegular);
  d->addFont("Mono", true, Builtin::MonoBold);
  d->setFont("Mono", false, 8);
  d->setTextColour(inkColour);
  d->setAutoPageBreak(true, 12);
  return d;
}

bool usableFont(std::string_view bytes) {
  if (bytes.size() < 12) return false;
  // The explicit length 4 matters: the literal holds NUL bytes, at which a plain conversion would
  // stop.
  if (!bytes.starts_with(std::string_view("\x00\x01\x00\x00", 4)) && !bytes.starts_with("true")) return false;
  // Registered, drawn with and written out in a scratch document: a font that passes serves a sheet.
  auto trial = newDoc("P", "A4");
  trial->addFont("Trial", false, bytes);
  trial->addPage();
  trial->setFont("Trial", false, 10);
  trial->cell(0, 5, "Trial 0123");
  // Registering and drawing keep their errors in the document, so they are asked for here; writing
  // throws instead.
  if (!trial->ok()) return false;
  try {
    trial->write();
  } catch (const Error&) {
    return false;
  }
  return true;
}

std::unique_ptr<Sheet> newSheet(std::string footRight, Paper paper) {
  auto s = std::make_unique<Sheet>();
  s->doc = newDoc("P", paper.Size == "A5" ? "A5" : "A4");
  Document& d = *s->doc;
  if (usableFont(paper.BodyFont)) {
    d.addFont("Body", false, paper.BodyFont);
    // The same bytes serve both weights, because header selects the body family in bold and
    // setFont fails for a weight that is not registered.
    d.addFont("Body", true, paper.BodyFont);
    s->body = "Body";
  }
  if (usableFont(paper.HeadingFont)) {
    d.addFont("Heading", true, paper.HeadingFont);
    s->head = "Heading";
  }
  if (paper.Accent == Colour{}) paper.Accent = accentColour("teal");
  s->p = std::move(paper);
  s->footRight = std::move(footRight);
  d.setMargins(16, 16, 16);
  d.setAutoPageBreak(true, 20);
  d.aliasPages("{nb}");
  // Both side margins of 16 mm come off: 210 - 32 = 178 mm on A4, 116 mm on A5.
  s->w = d.pageWidth() - 32;
  d.setFooter([sheet = s.get()] { sheet->foot(); });
  d.addPage();
  return s;
}

bool drawLogo(Document& d, std::string_view bytes, std::string_view type, double x, double y, double w, double h) {
  if (bytes.empty() || (type != "PNG" && type != "JPG") || !d.ok()) return false;
  // One name per document: a later call draws the picture registered first, whatever bytes it
  // brings.
  if (!d.hasImage("logo")) d.registerImage("logo", bytes, type);
  if (!d.ok()) {
    d.clearError();  // a logo that cannot be read is left out; only its own error is dropped
    return false;
  }
  d.imageWithin("logo", x, y, w, h);
  return true;
}

void Sheet::header(std::string_view title, std::string_view line2, std::string_view line3) {
  Document& d = *doc;
  const double top = std::max(p.TopMarginMM, 16.0);
  double leftEnd = top;
  if (!p.Preprinted) {
    double colX = 16;
    if (drawLogo(d, p.Logo, p.LogoType, 16, top, 13, 13)) colX = 32;
    // The left column takes 62% of the width, less the logo's 16 mm: on A4 110.36 mm, or 94.36 mm
    // beside a logo.
    const double L = 0.62 * w - (colX - 16);
    d.setXY(colX, top);
    d.setFont(head, true, 13);
    d.setTextColour(inkColour);
    d.cell(L, 6, p.ClinicName, false, Next::Below);
    d.setFont(body, false, 7.5);
    d.setTextColour(mutedColour);
    if (!p.Subtitle.empty()) {
      d.paragraph(L, 3.6, p.Subtitle);
      // paragraph leaves x at the left margin, which would put the next line under the logo.
      d.setX(colX);
    }
    if (!p.Registration.empty()) d.cell(L, 3.6, "Reg. " + p.Registration, false, Next::Below);
    leftEnd = d.y();
  }
  d.setXY(16 + 0.62 * w, top);
  d.setFont(body, true, 10);
  d.setTextColour(inkColour);
  d.cell(0.38 * w, 5, title, false, Next::Below, Align::Right);
  d.setFont(body, false, 7.5);
  d.setTextColour(mutedColour);
  d.cell(0.38 * w, 3.8, line2, false, Next::Below, Align::Right);
  d.cell(0.38 * w, 3.8, line3, false, Next::Below, Align::Right);
  // The lowest of both columns and the 13 mm logo box decides. With top 16 and a short left side,
  // the right column ends at 28.6, the box at 29, so the rule is at 30.5 and content starts at
  // 34.5.
  const double ruleY = std::max({leftEnd, d.y(), top + 13}) + 1.5;
  if (!p.Preprinted) {
    d.setDrawColour(p.Accent);
    d.setLineWidth(0.6);
    d.line(16, ruleY, 16 + w, ruleY);
  }
  d.setXY(16, ruleY + 4);
}

void Sheet::foot() {
  Document& d = *doc;
  const std::string page = fmt::format("Page {} of {{nb}}", d.pageNo());
  if (p.Preprinted) {
    d.setXY(16, d.pageHeight() - 10);
    d.setFont(body, false, 6.5);
    d.setTextColour(mutedColour);
    d.cell(w, 3.6, page, false, Next::Right, Align::Right);
    return;
  }
  // This lies inside the 20 mm break margin; cell does not break pages while the footer is being
  // drawn.
  const double ruleY = d.pageHeight() - 14;
  d.setDrawColour(ruleColour);
  d.setLineWidth(0.2);
  d.line(16, ruleY, 16 + w, ruleY);
  d.setXY(16, ruleY + 1.6);
  d.setFont(body, false, 6.5);
  d.setTextColour(mutedColour);
  d.cell(0.32 * w, 3.6, p.Footer, false, Next::Right, Align::Left);
  d.cell(0.30 * w, 3.6, p.CreditLine, false, Next::Right, Align::Centre);
  d.cell(0.38 * w, 3.6, footRight.empty() ? page : footRight + " · " + page, false, Next::Right, Align::Right);
}

void Sheet::room(double height) {
  Document& d = *doc;
  // On A4 the limit is 275 mm: a 20 mm block at y 260 moves to a new page. It is 2 mm stricter
  // than the automatic break at 277, so a block that fits here is not split by its cells.
  if (d.y() + height > d.pageHeight() - 22) {
    d.addPage();
    d.setXY(d.leftMargin(), 16);
  }
}

Doc output(Document& doc, std::string filename) {
  try {
    return Doc{std::move(filename), doc.write()};
  } catch (const Error& e) {
    throw wrap(e, "rendering the document");
  }
}

}  // namespace sv::pdf
