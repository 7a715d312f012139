/*
 * Records pages of text, lines, boxes and images, placed in millimetres from the top left, ready
 * to be written out. Text is made valid UTF-8, cut by shape into runs of one face each, and moved
 * to its spot on the page by place. Font, colours and line style persist between calls, and x_ and
 * y_ are the cursor that cell and paragraph advance. The first failure stays in error_ and turns
 * later drawing into no-ops, so callers check once at the end. A page's footer is drawn when the
 * next page is added or in finish, which also fills in the page total.
 */
#include "pdf/writer.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <hb.h>
#include <unicode/utf8.h>

#include "pdf/text.hpp"

namespace sv::pdf {
namespace {

constexpr double cellPadding = 1;     // mm between a left- or right-aligned text and its cell's edge
constexpr double mmPerPt = 25.4 / 72;

bool ignorable(UChar32 c) {
  // Joiners and variation selectors steer shaping; they need no glyph of their own.
  return c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F);
}

// One missing character rejects the face for the whole cluster, so a base letter and its marks are
// not drawn from different fonts. A malformed sequence counts as not covered.
bool coveredBy(const Face* f, std::string_view cluster) {
  for (int32_t i = 0; i < int32_t(cluster.size());) {
    UChar32 c;
    U8_NEXT(cluster.data(), i, int32_t(cluster.size()), c);
    if (c < 0 || (!ignorable(c) && !f->covers(char32_t(c)))) return false;
  }
  return true;
}

bool isSpace(std::string_view cluster) { return cluster == " " || cluster == "\xC2\xA0"; }

// Whether every cluster is one character drawn by one glyph: text that a PDF's character map
// gives back by itself.
bool simple(const Run& run) {
  std::size_t at = 0;
  for (auto& c : run.clusters) {
    int32_t i = 0;
    UChar32 ch;
    U8_NEXT(run.text.data() + at, i, c.bytes, ch);
    // A ligature fails on bytes: "fi" drawn as one glyph has c.bytes 2 while i stops at 1. A
    // letter with a separate mark glyph fails on the glyph count.
    if (c.glyphs != 1 || i != c.bytes) return false;
    at += std::size_t(c.bytes);
  }
  return true;
}

// Shaped clusters joined into words. Marks placed back over their base leave gaps between a
// cluster's last glyph and the next cluster that text extraction reads as spaces; a word kept
// as one cluster is given back whole.
std::vector<TextCluster> byWord(const Run& run) {
  std::vector<TextCluster> words;
  std::size_t at = 0;
  bool inWord = false;
  for (auto& c : run.clusters) {
    bool space = isSpace(std::string_view(run.text).substr(at, std::size_t(c.bytes)));
    if (space || !inWord) {
      // A space stands alone and ends the word before it: "ab cd" becomes clusters of 2, 1 and 2
      // bytes. The byte and glyph totals must stay those of the run.
      words.push_back(c);
    } else {
      words.back().bytes += c.bytes;
      words.back().glyphs += c.glyphs;
    }
    inWord = !space;
    at += std::size_t(c.bytes);
  }
  return words;
}

// One buffer per thread, emptied at each call, so glyph arrays taken from it must be read before
// the next call.
hb_buffer_t* buffer() {
  thread_local std::unique_ptr<hb_buffer_t, decltype(&hb_buffer_destroy)> buf(hb_buffer_create(), hb_buffer_destroy);
  hb_buffer_clear_contents(buf.get());
  return buf.get();
}

}  // namespace

Document::Document(std::string_view orientation, std::string_view size, double width, double height)
    : fallbacks_(2 * fallbackFaces, nullptr) {
  auto is = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char p, char q) {
             return std::tolower(static_cast<unsigned char>(p)) == std::tolower(static_cast<unsigned char>(q));
           });
  };
  if (is(size, "A4")) {
    pageW_ = 210, pageH_ = 297;
  } else if (is(size, "A5")) {
    pageW_ = 148, pageH_ = 210;
  } else if (size.empty() && std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0) {
    pageW_ = width, pageH_ = height;
  } else {
    // A4 stands in for an unusable size so that the page geometry stays valid; the error is kept
    // rather than thrown.
    pageW_ = 210, pageH_ = 297;
    fail(Error(size.empty() ? fmt::format("a page of {} x {} mm cannot be made", width, height)
                            : fmt::format("unknown page size {}", quote(size))));
  }
  if (is(orientation, "L")) {
    if (pageW_ < pageH_) std::swap(pageW_, pageH_);
  } else if (is(orientation, "P") || orientation.empty()) {
    // A custom size keeps its sides under "P" even when wider than tall, while "L" turns a tall
    // one: 80 x 200 becomes 200 x 80.
    if (pageW_ > pageH_ && !size.empty()) std::swap(pageW_, pageH_);
  } else {
    fail(Error(fmt::format("unknown page orientation {}", quote(orientation))));
  }
}

Document::~Document() = default;

void Document::fail(Error e) {
  if (!error_) error_ = std::move(e);
}

bool Document::drawing() {
  if (error_ || finished_) return false;
  if (pages_.empty()) {
    fail(Error("drawing before the first page"));
    return false;
  }
  return true;
}

void Document::addFont(std::string_view family, bool bold, std::string_view bytes) {
  if (error_) return;
  try {
    faces_.push_back(Face::load(bytes));
  } catch (const Error& e) {
    fail(wrapf(e, "registering the font {}", quote(family)));
    return;
  }
  // Registering a family and weight again redirects the name, but the older face stays in faces_,
  // since recorded text and face_ may still point to it.
  fonts_[{std::string(family), bold}] = faces_.back().get();
}

void Document::addFont(std::string_view family, bool bold, Builtin builtin) {
  faces_.push_back(Face::builtin(builtin));
  fonts_[{std::string(family), bold}] = faces_.back().get();
}

Face* Document::faceOf(std::string_view family, bool bold) {
  auto it = fonts_.find({std::string(family), bold});
  return it == fonts_.end() ? nullptr : it->second;
}

// Loads a built-in face on first need. Slots alternate regular and bold, so face 1 in bold is slot
// 3.
Face* Document::fallback(unsigned i, bool bold) {
  auto& f = fallbacks_[2 * i + (bold ? 1 : 0)];
  if (!f) {
    faces_.push_back(Face::builtin(fallbackFace(i, bold)));
    f = faces_.back().get();
  }
  return f;
}

void Document::setFont(std::string_view family, bool bold, double sizePt) {
  if (error_) return;
  Face* f = faceOf(family, bold);
  if (!f) return fail(Error(fmt::format("the font {} {} is not registered", quote(family), bold ? "bold" : "regular")));
  family_ = std::string(family);
  bold_ = bold;
  size_ = sizePt;
  face_ = f;
}

void Document::setMargins(double left, double top, double right) {
  left_ = left, top_ = top, right_ = right;
  // Only x is pulled inside the new margin; the top margin takes effect at the next addPage.
  if (x_ < left_) x_ = left_;
}

void Document::setAutoPageBreak(bool on, double margin) {
  autoBreak_ = on;
  breakMargin_ = margin;
}

double Document::pageWidth() const { return pages_.empty() ? pageW_ : pages_.back().w; }
double Document::pageHeight() const { return pages_.empty() ? pageH_ : pages_.back().h; }

void Document::resizePage(double width, double height) {
  if (!drawing()) return;
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0)
    return fail(Error(fmt::format("a page of {} x {} mm cannot be made", width, height)));
  // Only the current page changes: addPage goes back to pageW_ and pageH_, and pageWidth and
  // pageHeight report whichever page is last.
  pages_.back().w = width;
  pages_.back().h = height;
}

void Document::addPage() {
  if (error_ || finished_) return;
  // What the header and footer change is put back for the content.
  auto family = family_;
  auto bold = bold_;
  auto size = size_;
  auto face = face_;
  auto text = text_, draw = draw_, fill = fill_;
  auto width = lineWidth_;
  auto dash = dash_;
  auto restore = [&] {
    family_ = family, bold_ = bold, size_ = size, face_ = face;
    text_ = text, draw_ = draw, fill_ = fill, lineWidth_ = width, dash_ = dash;
  };
  if (!pages_.empty() && footer_) {
    // The footer belongs to the page being left, so it runs before the new one is pushed. The flag
    // keeps its cells, which lie near the bottom edge, from breaking the page and calling the
    // footer again.
    inFooter_ = true;
    footer_();
    inFooter_ = false;
  }
  pages_.push_back(Page{pageW_, pageH_, {}});
  x_ = left_;
  y_ = top_;
  restore();
  if (header_ && !inHeader_) {
    inHeader_ = true;
    header_();
    inHeader_ = false;
    // The cursor is not put back, so content goes on from where the header left it.
    restore();
  }
}

// Returns runs whose glyph positions are in millimetres from each run's own start; place adds the
// page position later. The text must be valid UTF-8, as clusterBounds expects. Empty text or no
// face gives no runs.
std::vector<Run> Document::shape(std::string_view text, Face* primary, bool bold, double sizePt) {
  std::vector<Run> runs;
  if (text.empty() || !primary) return runs;
  auto bounds = clusterBounds(text);
  // The face of each cluster: the family in use, else the first built-in face that holds it.
  std::vector<Face*> pick(bounds.size() - 1, primary);
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    auto cluster = text.substr(bounds[i], bounds[i + 1] - bounds[i]);
    if (i > 0 && isSpace(cluster) && coveredBy(pick[i - 1], cluster)) {
      pick[i] = pick[i - 1];  // a space stays in the run it separates words of
    } else if (!coveredBy(primary, cluster)) {
      // When no built-in face holds the cluster either, the pick stays with the primary face,
      // which draws its missing-glyph shape.
      for (unsigned f = 0; f < fallbackFaces; ++f)
        if (Face* face = fallback(f, bold); coveredBy(face, cluster)) {
          pick[i] = face;
          break;
        }
    }
  }
  const double unit = sizePt * mmPerPt;
  for (std::size_t i = 0; i + 1 < bounds.size();) {
    std::size_t j = i + 1;
    while (j + 1 < bounds.size() && pick[j] == pick[i]) ++j;
    const unsigned start = unsigned(bounds[i]), len = unsigned(bounds[j] - bounds[i]);
    Face* face = pick[i];
    hb_buffer_t* buf = buffer();
    // The whole text is passed with a range, so HarfBuzz sees the neighbouring characters as
    // context. Cluster values are therefore byte offsets into the whole text, not into the run.
    hb_buffer_add_utf8(buf, text.data(), int(text.size()), start, int(len));
    hb_buffer_guess_segment_properties(buf);
    // Set after the guess, which may pick right-to-left for some scripts; the cluster walk below
    // needs offsets that rise.
    hb_buffer_set_direction(buf, HB_DIRECTION_LTR);
    hb_shape(face->hb(), buf, nullptr, 0);
    unsigned n = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
    Run run;
    run.face = face;
    run.sizePt = sizePt;
    run.text = std::string(text.substr(start, len));
    // Font units to millimetres: at 10 pt an em is 3.53 mm, so an advance of 600 in a font of 1000
    // units is 2.12 mm.
    const double scale = unit / face->unitsPerEm();
    double pen = 0;
    for (unsigned g = 0; g < n; ++g) {
      // After shaping, codepoint holds the glyph index. HarfBuzz's y grows upwards and the page's
      // downwards, hence the minus sign.
      run.glyphs.push_back({info[g].codepoint, pen + pos[g].x_offset * scale, -pos[g].y_offset * scale});
      pen += pos[g].x_advance * scale;
    }
    run.width = pen;
    // Clusters as byte counts and glyph counts, in order; anything out of order makes one cluster.
    bool ordered = n > 0;
    for (unsigned g = 0; g < n;) {
      unsigned k = g;
      while (k < n && info[k].cluster == info[g].cluster) ++k;
      // Glyphs with cluster values 0, 0, 3 over 4 bytes give {3 bytes, 2 glyphs} and {1, 1}. The
      // first cluster is counted from the run's start so that the bytes add up to len.
      unsigned from = g == 0 ? start : info[g].cluster;
      unsigned to = k < n ? info[k].cluster : start + len;
      if (to <= from) {
        ordered = false;
        break;
      }
      run.clusters.push_back({int(to - from), int(k - g)});
      g = k;
    }
    if (!ordered) run.clusters = {{int(len), int(n)}};
    else if (!simple(run)) run.clusters = byWord(run);
    runs.push_back(std::move(run));
    i = j;
  }
  return runs;
}

// Measures by shaping just as cell does, so fallback faces and kerning count. A failure gives 0
// and is kept in error_.
double Document::textWidth(std::string_view text) {
  if (error_) return 0;
  if (!face_) {
    fail(Error("no font is selected"));
    return 0;
  }
  double w = 0;
  for (auto& r : shape(validUTF8(text), face_, bold_, size_)) w += r.width;
  return w;
}

// Adds the page position to run-relative glyphs, so it must run once per shaping; a second call
// would shift them again. Right-aligned text 20 mm wide in a 50 mm cell at x 16 starts at 16 + 50
// - 1 - 20 = 45.
void Document::place(TextItem& item) {
  double width = 0;
  for (auto& r : item.runs) width += r.width;
  double x = item.align == Align::Right    ? item.x + item.w - cellPadding - width
             : item.align == Align::Centre ? item.x + (item.w - width) / 2
                                           : item.x + cellPadding;
  // The baseline sits 0.3 em under the cell's middle, which centres the letters by eye: 10 pt in a
  // 5 mm cell at y 100 gives about 103.56.
  const double baseline = item.y + 0.5 * item.h + 0.3 * item.sizePt * mmPerPt;
  for (auto& r : item.runs) {
    for (auto& g : r.glyphs) g.x += x, g.y += baseline;
    x += r.width;
  }
}

void Document::cell(double w, double h, std::string_view text, bool bottomBorder, Next next, Align align, bool fill) {
  if (!drawing()) return;
  if (autoBreak_ && !inHeader_ && !inFooter_ && y_ + h > pageHeight() - breakMargin_) {
    // addPage returns x to the left margin; keeping the column lets a cell in mid-row go on in its
    // place.
    double x = x_;
    addPage();
    x_ = x;
    if (error_) return;
  }
  if (w == 0) w = pageWidth() - right_ - x_;
  // Items are kept in drawing order, so the fill has to come before the border and the text.
  if (fill) put(RectItem{x_, y_, w, h, 0, 0, true, false, fill_, draw_, {}});
  if (bottomBorder) put(LineItem{x_, y_ + h, x_ + w, y_ + h, lineWidth_, draw_, dash_});
  if (!text.empty()) {
    if (!face_) return fail(Error("no font is selected"));
    TextItem t{x_, y_, w, h, align, family_, bold_, size_, text_, face_, validUTF8(text), {}, false};
    // The page total is unknown until finish, and the text's width depends on it, so shaping and
    // alignment wait. The item carries its own font and colour for that moment.
    if (!alias_.empty() && t.text.find(alias_) != std::string::npos) {
      t.alias = true;
    } else {
      t.runs = shape(t.text, face_, bold_, size_);
      place(t);
    }
    put(std::move(t));
  }
  switch (next) {
    case Next::Right: x_ += w; break;
    case Next::NewLine: x_ = left_, y_ += h; break;
    case Next::Below: y_ += h; break;
  }
}

// Breaks text at newlines, then fills lines greedily with words, using the selected font. Runs of
// spaces shrink to one, and a blank paragraph still gives an empty line, so empty text yields one
// line. Without a font the result is empty.
std::vector<std::string> Document::splitLines(std::string_view text, double w) {
  std::vector<std::string> lines;
  if (error_ || !face_) return lines;
  const std::string clean = validUTF8(text);
  const double room = w - 2 * cellPadding;
  const double space = textWidth(" ");
  std::string_view rest = clean;
  while (true) {
    auto nl = rest.find('\n');
    std::string_view para = rest.substr(0, nl);
    if (para.ends_with('\r')) para.remove_suffix(1);
    std::string cur;
    double curW = 0;
    auto begin = [&](std::string_view word, double ww) {
      if (ww <= room) {
        cur = std::string(word), curW = ww;
        return;
      }
      // A word wider than the line breaks between grapheme clusters.
      auto bounds = clusterBounds(word);
      std::size_t from = 0;
      double acc = 0;
      for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        double cw = textWidth(word.substr(bounds[i], bounds[i + 1] - bounds[i]));
        // The first test keeps at least one cluster on a line, so a cluster wider than the room
        // overflows instead of giving an empty line.
        if (bounds[i] > from && acc + cw > room) {
          lines.emplace_back(word.substr(from, bounds[i] - from));
          from = bounds[i], acc = 0;
        }
        acc += cw;
      }
      // The remainder of a long word stays open, so the next word can follow on the same line.
      cur = std::string(word.substr(from)), curW = acc;
    };
    for (std::size_t at = 0; at <= para.size();) {
      auto sp = para.find(' ', at);
      auto word = para.substr(at, sp == std::string_view::npos ? std::string_view::npos : sp - at);
      at = sp == std::string_view::npos ? para.size() + 1 : sp + 1;
      if (word.empty()) continue;
      double ww = textWidth(word);
      if (cur.empty()) {
        begin(word, ww);
      } else if (curW + space + ww <= room) {
        cur += ' ';
        cur += word;
        curW += space + ww;
      } else {
        lines.push_back(std::move(cur));
        // A moved-from string has an unspecified value, and begin may not be reached with an empty
        // one otherwise.
        cur.clear();
        begin(word, ww);
      }
    }
    lines.push_back(std::move(cur));
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return lines;
}

void Document::paragraph(double w, double lineHeight, std::string_view text, Align align) {
  if (!drawing()) return;
  if (w == 0) w = pageWidth() - right_ - x_;
  const double x0 = x_;
  for (auto& l : splitLines(text, w)) {
    x_ = x0;
    cell(w, lineHeight, l, false, Next::Below, align);
  }
  // The cursor ends at the left margin, not at x0, so a caller working in a column must set x
  // again.
  x_ = left_;
}

void Document::line(double x1, double y1, double x2, double y2) {
  if (drawing()) put(LineItem{x1, y1, x2, y2, lineWidth_, draw_, dash_});
}

void Document::rect(double x, double y, double w, double h, bool fill, bool stroke) {
  roundedRect(x, y, w, h, 0, fill, stroke);
}

void Document::roundedRect(double x, double y, double w, double h, double radius, bool fill, bool stroke) {
  if (drawing()) put(RectItem{x, y, w, h, radius, lineWidth_, fill, stroke, fill_, draw_, dash_});
}

void Document::registerImage(std::string_view name, std::string_view bytes, std::string_view type) {
  if (error_) return;
  try {
    images_[std::string(name)] = readImage(bytes, type);
  } catch (const Error& e) {
    fail(wrapf(e, "registering the image {}", quote(name)));
  }
}

void Document::image(std::string_view name, double x, double y, double w, double h) {
  if (!drawing()) return;
  auto it = images_.find(name);
  if (it == images_.end()) return fail(Error(fmt::format("the image {} is not registered", quote(name))));
  const Image& img = *it->second;
  // With neither side given the picture's resolution decides: 300 pixels at 150 dpi are 50.8 mm.
  // With one side given the other follows the proportions.
  if (w == 0 && h == 0) {
    w = img.width / img.dpiX * 25.4;
    h = img.height / img.dpiY * 25.4;
  } else if (h == 0) {
    h = w * img.height / img.width;
  } else if (w == 0) {
    w = h * img.width / img.height;
  }
  put(ImageItem{std::string(name), it->second, x, y, w, h});
}

void Document::imageWithin(std::string_view name, double x, double y, double w, double h) {
  if (!drawing()) return;
  auto it = images_.find(name);
  if (it == images_.end()) return fail(Error(fmt::format("the image {} is not registered", quote(name))));
  const Image& img = *it->second;
  // The tighter side sets the scale: 400 x 200 pixels in a 13 x 13 box become 13 x 6.5 mm, centred
  // 3.25 mm down.
  const double scale = std::min(w / img.width, h / img.height);
  const double iw = img.width * scale, ih = img.height * scale;
  image(name, x + (w - iw) / 2, y + (h - ih) / 2, iw, ih);
}

const std::vector<Page>& Document::finish() {
  if (finished_) return pages_;
  // The last page has no addPage after it to draw its footer. finished_ is set afterwards because
  // drawing refuses everything once it is true.
  if (!pages_.empty() && footer_ && !error_) {
    inFooter_ = true;
    footer_();
    inFooter_ = false;
  }
  finished_ = true;
  const std::string total = std::to_string(pages_.size());
  for (auto& page : pages_)
    for (auto& item : page.items)
      if (auto* t = std::get_if<TextItem>(&item); t && t->alias) {
        // The search resumes behind the inserted digits, so they are not themselves taken for the
        // alias.
        for (auto at = t->text.find(alias_); at != std::string::npos; at = t->text.find(alias_, at + total.size()))
          t->text.replace(at, alias_.size(), total);
        // Shaped with the font stored in the item, as the current selection may have changed, and
        // then aligned by the width of the real number.
        t->runs = shape(t->text, t->face, t->bold, t->sizePt);
        place(*t);
        t->alias = false;
      }
  return pages_;
}

}  // namespace sv::pdf
