/*
 * Draws the building blocks of a sheet, stacked by calling them in order: a step reads the
 * document's current position, draws, and leaves the position under its own block. Font, colours
 * and position are state of the one shared Document, so steps that print text set their own font
 * and text colour instead of relying on the step before. A block that must stay whole works out
 * its height, calls room, and only then reads its top, because room may move it to a new page.
 */
#include "pdf/form_steps.hpp"

#include <algorithm>
#include <array>

#include "pdf/register.hpp"
#include "pdf/stay_bill.hpp"

namespace sv::pdf {
namespace {

constexpr double edge = 16;    // the left text edge of every sheet
// An item's number (8 mm) and label (78 mm) end at 102 mm, which leaves 2 mm before this column;
// change these widths together.
constexpr double answerX = 104;  // the answer column of an item: 88 mm in from the edge

// The rest of a block after text that ran past the end of its page: its bottom follows the text.
double endOf(Document& d, int page, double planned, double pad) { return d.pageNo() == page ? planned : d.y() + pad; }

}  // namespace

// Only sets the position and asks for no room, so a block after it that must stay whole has to ask
// itself.
void down(Sheet& s, double mm) { s.doc->setXY(edge, s.doc->y() + mm); }

void banner(Sheet& s, std::string_view text) {
  Document& d = *s.doc;
  d.setX(edge);
  d.setFont(s.body, true, 8.5);
  d.setTextColour(bannerInk);
  d.setFillColour(bannerFill);
  d.cell(s.w, 6, text, false, Next::NewLine, Align::Centre, true);
  down(s, 3);
}

// Uses 7 mm but asks for 12, so that a heading does not sit at the very foot of a page. A caller
// that wants more kept with the heading asks for it beforehand.
void section(Sheet& s, std::string_view title, std::string_view subtitle) {
  Document& d = *s.doc;
  s.room(12);
  const double top = d.y();
  d.setFillColour(sectionFill);
  d.rect(edge, top, s.w, 6, true, false);
  d.setXY(edge + 2, top + 0.8);
  d.setFont(s.body, true, 8.5);
  d.setTextColour(s.p.Accent);
  // Measured while the bold title font is set, as the width depends on it. With a title 20 mm wide
  // the cell is 24 mm, and the subtitle starts 26 mm from the edge and ends 2 mm short of the
  // band's right end.
  const double titleW = d.textWidth(title) + 4;
  d.cell(titleW, 4.4, title, false, Next::Right);
  d.setFont(s.body, false, 7.5);
  d.setTextColour(mutedColour);
  d.cell(s.w - titleW - 4, 4.4, subtitle, false, Next::NewLine);
  d.setXY(edge, top + 7);
}

// Works in two passes, measuring and then drawing, and each text must be measured in the font,
// size and width it is drawn with; otherwise the wrapped lines would not match the height asked
// for.
void item(Sheet& s, std::string_view number, std::string_view label, std::string_view answer) {
  Document& d = *s.doc;
  const double answerW = s.w - (answerX - edge);
  // Counted before drawing, so that the item moves to a new page whole.
  d.setFont(s.body, false, 7.5);
  const std::size_t labelLines = d.splitLines(label, 78).size();
  d.setFont(s.body, true, 8.5);
  const std::size_t answerLines = answer.empty() ? 1 : d.splitLines(answer, answerW).size();
  // The longer side decides: a label of two lines and an answer of three give 2 + 3 × 3.8 = 13.4
  // mm. The 2 mm are the 1.2 above the text and the 0.8 below it.
  double height = 2 + double(std::max({labelLines, answerLines, std::size_t(1)})) * 3.8;
  // Height for handwriting: a one-line label alone would give 5.8 mm and is raised to 8, while a
  // two-line label already has 9.6.
  if (answer.empty()) height = std::max(height, 8.0);
  s.room(height);
  // Read after room, which may have changed both the position and the page.
  const double top = d.y();
  const int page = d.pageNo();

  d.setFont(s.body, false, 7.5);
  d.setTextColour(mutedColour);
  d.setXY(edge, top + 1.2);
  d.cell(8, 3.8, number, false, Next::Right);
  d.setXY(edge + 8, top + 1.2);
  d.paragraph(78, 3.8, label);
  double bottom = top + height;
  if (answer.empty()) {
    d.setDrawColour(mutedColour);
    d.setLineWidth(0.15);
    d.line(answerX, bottom - 1.6, edge + s.w, bottom - 1.6);
  } else {
    d.setXY(answerX, top + 1.2);
    d.setFont(s.body, true, 8.5);
    d.setTextColour(inkColour);
    d.paragraph(answerW, 3.8, answer);
    // On the same page the planned bottom stands, since the label may be the taller side. An
    // answer too long for one page ends on a later one, where top + height means nothing, so the
    // bottom is then taken from the end of the text.
    bottom = endOf(d, page, bottom, 0.8);
  }
  d.setDrawColour(ruleColour);
  d.setLineWidth(0.15);
  d.line(edge, bottom, edge + s.w, bottom);
  d.setXY(edge, bottom);
}

void para(Sheet& s, std::string_view text) {
  Document& d = *s.doc;
  d.setX(edge);
  d.setFont(s.body, false, 8.5);
  d.setTextColour(inkColour);
  d.paragraph(s.w, 4.4, text);
}

// Leaves 9 mm free above the line for signing. It asks for no room, so the caller must include the
// signature in its own request, as drawFormF does.
void signature(Sheet& s, std::string_view label, std::string_view name) {
  Document& d = *s.doc;
  const double y = d.y() + 9;
  const double middle = edge + s.w / 2;
  d.setDrawColour(inkColour);
  d.setLineWidth(0.2);
  d.line(middle, y, edge + s.w, y);
  d.setXY(middle, y + 0.8);
  d.setFont(s.body, true, 8);
  d.setTextColour(inkColour);
  d.cell(s.w / 2, 3.8, name, false, Next::Below);
  d.setFont(s.body, false, 6.5);
  d.setTextColour(mutedColour);
  d.paragraph(s.w / 2, 3.2, label);
  d.setXY(edge, d.y() + 1);
}

void notice(Sheet& s) {
  struct Line {
    std::string_view text;
    bool bold, accent;
    double size, lineHeight, before;
  };
  static constexpr std::array<Line, 3> lines{{
      {"Disclosure of the sex of the foetus is prohibited under law.", true, true, 10, 5, 0},
      {"Pre-natal determination of the sex of a foetus, and sex selection, are offences under the PC&PNDT Act, "
       "1994 — punishable with imprisonment of up to three years and a fine of up to Rs 10,000 for a first "
       "offence (Section 23).",
       false, false, 7.5, 3.8, 0},
      {"Beti Bachao, Beti Padhao — save the girl child, educate the girl child.", true, false, 9, 4.6, 1.5},
  }};
  Document& d = *s.doc;
  const double inner = s.w - 8;
  // Shared by the measuring loop and the drawing loop, so that both wrap the lines alike.
  auto font = [&](const Line& l) {
    d.setFont(s.body, l.bold, l.size);
    d.setTextColour(l.accent ? s.p.Accent : inkColour);
  };
  // The box asks for at least 30 mm, and for all it holds where its lines wrap more (a narrow
  // page, a wide letterhead font), so that its frame never spans two pages.
  double height = 3 + 3;
  // With no line wrapped this gives 6 + 5 + 3.8 + 1.5 + 4.6 = 20.9 mm, and 30 are asked for; if
  // the second line wraps into four, it gives 32.3 and that is asked for.
  for (auto& l : lines) {
    font(l);
    height += l.before + double(d.splitLines(l.text, inner).size()) * l.lineHeight;
  }
  // The gap comes before the request, so that the room is counted from the top of the frame.
  d.setXY(edge, d.y() + 5);
  s.room(std::max(30.0, height));
  const double top = d.y();
  d.setXY(edge + 4, top + 3);
  for (auto& l : lines) {
    font(l);
    d.setXY(edge + 4, d.y() + l.before);
    d.paragraph(inner, l.lineHeight, l.text, Align::Centre);
  }
  // The frame is drawn last and closes 3 mm under the text as it really ended, not at the height
  // asked for.
  const double bottom = d.y() + 3;
  d.setDrawColour(s.p.Accent);
  d.setLineWidth(0.5);
  d.rect(edge, top, s.w, bottom - top, false, true);
  d.setXY(edge, bottom);
}

// Sets two columns of facts side by side. The right one has three rows, or four when Left is
// filled, and an empty Payer prints as "the patient".
void who(Sheet& s, const StayBill& b) {
  struct Fact {
    std::string_view label;
    std::string value;
  };
  const std::vector<Fact> left{{"Patient", joinNonEmpty(" · ", b.PatientName, b.AgeSex, b.PatientCode)},
                               {"Bed", b.Bed},
                               {"Under", b.Under}};
  std::vector<Fact> right{{"Admission", b.Admission}, {"Admitted", b.Admitted}};
  if (!b.Left.empty()) right.push_back({"Left", b.Left});
  right.push_back({"Who pays", b.Payer.empty() ? "the patient" : b.Payer});

  Document& d = *s.doc;
  const double y0 = d.y();
  // Half the width less the 24 mm label and a 2 mm gap before the next column.
  const double valueW = s.w / 2 - 26;
  auto draw = [&](const Fact& f, double x, double y) {
    d.setXY(x, y);
    d.setFont(s.body, false, 7);
    d.setTextColour(mutedColour);
    d.cell(24, 4.6, f.label, false, Next::Right);
    d.setFont(s.body, true, 8.5);
    d.setTextColour(inkColour);
    // One line: a long value is cut rather than printed over the column beside it.
    d.cell(valueW, 4.6, fitCell(d, f.value, valueW), false, Next::Right);
  };
  const std::size_t rows = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < rows; ++i) {
    const double y = y0 + double(i) * 5;
    if (i < left.size()) draw(left[i], edge, y);
    if (i < right.size()) draw(right[i], edge + s.w / 2, y);
  }
  // Counted from the longer column: three rows end at y0 + 18 mm, four at y0 + 23.
  d.setXY(edge, y0 + double(rows) * 5 + 3);
}

void lines(Sheet& s, std::string_view title, const std::vector<BillDay>& days, bool withSource) {
  Document& d = *s.doc;
  // Each set of shares adds up to 1 (0.62 + 0.22 + 0.16, or 0.4 + 0.44 + 0.16), so the table fills
  // the text width and the amounts keep their place in both forms.
  const double first = (withSource ? 0.62 : 0.4) * s.w, second = (withSource ? 0.22 : 0.44) * s.w,
               third = 0.16 * s.w;
  d.setX(edge);
  d.setFont(s.body, true, 7);
  d.setTextColour(mutedColour);
  d.setFillColour(sectionFill);
  d.cell(first, 5.5, title, false, Next::Right, Align::Left, true);
  d.cell(second, 5.5, withSource ? "FROM" : "", false, Next::Right, Align::Left, true);
  d.cell(third, 5.5, "AMOUNT", false, Next::NewLine, Align::Right, true);
  for (const auto& day : days) {
    // A day without a label prints neither heading nor total, only its lines. The 12 mm hold the 6
    // mm heading and a one-line row of 5.5 mm, so a heading is not parted from such a first row.
    if (!day.Label.empty()) {
      s.room(12);
      d.setDrawColour(s.p.Accent);
      d.setLineWidth(0.6);
      d.setX(edge);
      d.setFont(s.body, true, 8);
      d.setTextColour(s.p.Accent);
      d.cell(first + second, 6, day.Label + " · " + day.Where, true, Next::Right);
      d.setFont(s.body, false, 7.5);
      d.setTextColour(mutedColour);
      d.cell(third, 6, "₹" + day.Total.String(), true, Next::NewLine, Align::Right);
    }
    for (const auto& l : day.Lines) {
      // The description is measured at size 8 and drawn at size 8 below; the source column changes
      // the size in between, so it is set again.
      d.setFont(s.body, false, 8);
      const std::size_t n = d.splitLines(l.Description, first - 2).size();
      const double height = 4 * double(std::max(n, std::size_t(1))) + 1.5;
      s.room(height);
      const double top = d.y();
      const int page = d.pageNo();
      // The two single-line cells are drawn before the description, because that may wrap or run
      // on to another page and take the position with it.
      d.setXY(edge + first, top + 0.7);
      d.setFont(s.body, false, 7);
      d.setTextColour(mutedColour);
      d.cell(second, 4, fitCell(d, l.From, second), false, Next::Right);
      d.setFont(s.body, false, 8);
      d.setTextColour(inkColour);
      d.cell(third, 4, signedAmount(l.Amount), false, Next::Right, Align::Right);
      d.setXY(edge + 2, top + 0.7);
      d.paragraph(first - 2, 4, l.Description);
      d.setXY(edge, endOf(d, page, top + height, 0.8));
    }
  }
}

// Four figures with one bold after the first ask for 30 mm and use 4 × 5.5 + 1.5 = 23.5.
void totals(Sheet& s, const std::vector<BillTotal>& figures) {
  Document& d = *s.doc;
  s.room(6 * double(figures.size()) + 6);
  const double x = edge + 0.45 * s.w;
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const BillTotal& t = figures[i];
    // The first figure gets no rule even when bold, as nothing stands above it to close off.
    if (t.Bold && i > 0) {
      d.setDrawColour(s.p.Accent);
      d.line(x, d.y() + 0.5, edge + s.w, d.y() + 0.5);
      d.setXY(x, d.y() + 1.5);
    }
    d.setX(x);
    d.setFont(s.body, t.Bold, 8.5);
    d.setTextColour(inkColour);
    d.cell(0.35 * s.w, 5.5, t.Label, false, Next::Right);
    d.cell(0.2 * s.w, 5.5, signedAmount(t.Amount), false, Next::NewLine, Align::Right);
  }
}

void note(Sheet& s, std::string_view text) {
  // Returning here also saves the 4 mm gap, so an empty note leaves the position untouched.
  if (text.empty()) return;
  Document& d = *s.doc;
  d.setXY(edge, d.y() + 4);
  d.setFont(s.body, false, 7);
  d.setTextColour(mutedColour);
  d.paragraph(s.w, 3.4, text);
}

std::string signedAmount(Paise amount) {
  const std::string text = amount.String();
  // The text's own leading sign is cut off and written before the currency sign: "-200.00" becomes
  // "- ₹200.00". This relies on the sign being a single byte.
  return amount.value() < 0 ? "- ₹" + text.substr(1) : "₹" + text;
}

}  // namespace sv::pdf
