#include "pdf/form_steps.hpp"

#include <algorithm>
#include <array>


namespace sv::pdf {
namespace {

constexpr double edge = 16;    // the left text edge of every sheet
constexpr double answerX = 104;  // the answer column of an item: 88 mm in from the edge

// The rest of a block after text that ran past the end of its page: its bottom follows the text.
double endOf(Document& d, int page, double planned, double pad) { return d.pageNo() == page ? planned : d.y() + pad; }

}  // namespace

void section(Sheet& s, std::string_view title, std::string_view subtitle) {
  Document& d = *s.doc;
  s.room(12);
  const double top = d.y();
  d.setFillColour(sectionFill);
  d.rect(edge, top, s.w, 6, true, false);
  d.setXY(edge + 2, top + 0.8);
  d.setFont(s.body, true, 8.5);
  d.setTextColour(s.p.Accent);
  const double titleW = d.textWidth(title) + 4;
  d.cell(titleW, 4.4, title, false, Next::Right);
  d.setFont(s.body, false, 7.5);
  d.setTextColour(mutedColour);
  d.cell(s.w - titleW - 4, 4.4, subtitle, false, Next::NewLine);
  d.setXY(edge, top + 7);
}

void item(Sheet& s, std::string_view number, std::string_view label, std::string_view answer) {
  Document& d = *s.doc;
  const double answerW = s.w - (answerX - edge);
  // Counted before drawing, so that the item moves to a new page whole.
  d.setFont(s.body, false, 7.5);
  const std::size_t labelLines = d.splitLines(label, 78).size();
  d.setFont(s.body, true, 8.5);
  const std::size_t answerLines = answer.empty() ? 1 : d.splitLines(answer, answerW).size();
  double height = 2 + double(std::max({labelLines, answerLines, std::size_t(1)})) * 3.8;
  if (answer.empty()) height = std::max(height, 8.0);
  s.room(height);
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
  auto font = [&](const Line& l) {
    d.setFont(s.body, l.bold, l.size);
    d.setTextColour(l.accent ? s.p.Accent : inkColour);
  };
  // The box asks for at least 30 mm, and for all it holds where its lines wrap more (a narrow
  // page, a wide letterhead font), so that its frame never spans two pages.
  double height = 3 + 3;
  for (auto& l : lines) {
    font(l);
    height += l.before + double(d.splitLines(l.text, inner).size()) * l.lineHeight;
  }
  d.setXY(edge, d.y() + 5);
  s.room(std::max(30.0, height));
  const double top = d.y();
  d.setXY(edge + 4, top + 3);
  for (auto& l : lines) {
    font(l);
    d.setXY(edge + 4, d.y() + l.before);
    d.paragraph(inner, l.lineHeight, l.text, Align::Centre);
  }
  const double bottom = d.y() + 3;
  d.setDrawColour(s.p.Accent);
  d.setLineWidth(0.5);
  d.rect(edge, top, s.w, bottom - top, false, true);
  d.setXY(edge, bottom);
}

}  // namespace sv::pdf
