#pragma once
// The PDF writer: a document laid out in millimetres from the top-left corner of the page, with
// text sizes in points. Drawing fills a display list per page (shaped text runs, rules,
// rectangles and images at absolute positions); `write` replays the pages into cairo's PDF
// surface. Nothing is written before then, so a page's size may still change after it is drawn
// and the total-pages alias is replaced with the cell's alignment applied to the final text.
//
// Text is cut into runs by font coverage per grapheme cluster: the family in use first, then the
// built-in Noto Sans faces of the nine Indian scripts, then Mono. Each run is shaped by HarfBuzz; widths are
// shaped advances, never rounded. A cluster no font holds is drawn as .notdef and still extracts.
//
// The first error is kept: later drawing does nothing, and `write` throws it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "pdf/fonts.hpp"
#include "pdf/image.hpp"

namespace sv::pdf {

struct Colour {
  int r = 0, g = 0, b = 0;
  bool operator==(const Colour&) const = default;
};

enum class Align { Left, Centre, Right };
// Where the position goes after a cell: to its right, to the left margin of the next line, or
// straight below the cell at its own left edge.
enum class Next { Right, NewLine, Below };

// One glyph at its absolute origin (mm, on the baseline).
struct Glyph {
  unsigned id = 0;
  double x = 0, y = 0;
};
// A stretch of a run's text and the glyphs drawn for it, kept so that extraction gives it back.
struct TextCluster {
  int bytes = 0, glyphs = 0;
};
struct Run {
  Face* face = nullptr;
  double sizePt = 0;
  std::string text;
  std::vector<Glyph> glyphs;
  std::vector<TextCluster> clusters;
  double width = 0;  // mm
};
// The text of one cell in its box, with its runs placed for the alignment.
struct TextItem {
  double x = 0, y = 0, w = 0, h = 0;
  Align align = Align::Left;
  std::string family;
  bool bold = false;
  double sizePt = 0;
  Colour colour;
  Face* face = nullptr;
  std::string text;
  std::vector<Run> runs;
  bool alias = false;  // holds the total-pages alias, placed when the document is finished
};
struct LineItem {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0, width = 0;
  Colour colour;
  std::vector<double> dash;
};
struct RectItem {
  double x = 0, y = 0, w = 0, h = 0, radius = 0, width = 0;
  bool fill = false, stroke = false;
  Colour fillColour, lineColour;
  std::vector<double> dash;
};
struct ImageItem {
  std::string name;
  std::shared_ptr<const Image> image;
  double x = 0, y = 0, w = 0, h = 0;
};
using Item = std::variant<TextItem, LineItem, RectItem, ImageItem>;
struct Page {
  double w = 0, h = 0;
  std::vector<Item> items;
};

class Document {
 public:
  // Orientation "P" or "L"; size "A4", "A5", or empty for a custom page of width x height mm.
  Document(std::string_view orientation, std::string_view size, double width = 0, double height = 0);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Fonts: TrueType bytes (copied) or a built-in face, under a family and a style.
  void addFont(std::string_view family, bool bold, std::string_view bytes);
  void addFont(std::string_view family, bool bold, Builtin builtin);
  void setFont(std::string_view family, bool bold, double sizePt);
  // The width in mm of the text in the current font, as it would be drawn.
  double textWidth(std::string_view text);

  void setTextColour(Colour c) { text_ = c; }
  void setDrawColour(Colour c) { draw_ = c; }
  void setFillColour(Colour c) { fill_ = c; }
  Colour textColour() const { return text_; }
  Colour fillColour() const { return fill_; }
  void setLineWidth(double mm) { lineWidth_ = mm; }
  // Dash and gap lengths in mm; empty for a solid line.
  void setDash(std::vector<double> pattern) { dash_ = std::move(pattern); }

  void setMargins(double left, double top, double right);
  double leftMargin() const { return left_; }
  void setAutoPageBreak(bool on, double margin);
  void setHeader(std::function<void()> f) { header_ = std::move(f); }
  void setFooter(std::function<void()> f) { footer_ = std::move(f); }
  void aliasPages(std::string alias) { alias_ = std::move(alias); }

  // A new page of the document's size: the footer of the old page is drawn, the position goes to
  // the top margin after the header, and the font, line width and colours are kept.
  void addPage();
  // The size of the current page, changed after it was drawn.
  void resizePage(double width, double height);
  int pageNo() const { return int(pages_.size()); }
  double pageWidth() const;
  double pageHeight() const;

  double x() const { return x_; }
  double y() const { return y_; }
  void setX(double x) { x_ = x; }
  void setXY(double x, double y) { x_ = x, y_ = y; }

  // A one-line cell; a width of 0 reaches the right margin. A left- or right-aligned text keeps
  // 1 mm from the cell's edge.
  void cell(double w, double h, std::string_view text, bool bottomBorder = false, Next next = Next::Right,
            Align align = Align::Left, bool fill = false);
  // A paragraph wrapped to the width, one cell per line; the position ends at the left margin under it.
  void paragraph(double w, double lineHeight, std::string_view text, Align align = Align::Left);
  // The lines the paragraph would draw, in the current font.
  std::vector<std::string> splitLines(std::string_view text, double w);

  void line(double x1, double y1, double x2, double y2);
  void rect(double x, double y, double w, double h, bool fill, bool stroke);
  void roundedRect(double x, double y, double w, double h, double radius, bool fill, bool stroke);

  // "PNG" or "JPG" bytes under a name; drawn at a size, a height (or width) of 0 keeping the
  // proportions, both 0 the size the file's resolution gives.
  void registerImage(std::string_view name, std::string_view bytes, std::string_view type);
  void image(std::string_view name, double x, double y, double w, double h);
  // The image as large as fits the box with its proportions kept, centred in it.
  void imageWithin(std::string_view name, double x, double y, double w, double h);
  bool hasImage(std::string_view name) const { return images_.find(name) != images_.end(); }

  bool ok() const { return !error_; }
  const std::optional<Error>& error() const { return error_; }
  void clearError() { error_.reset(); }

  // The pages as they will be written: the last footer drawn and the alias placed. Drawing
  // after this does nothing.
  const std::vector<Page>& finish();
  // The PDF; throws the kept error, or the one writing raised.
  std::string write();

 private:
  Face* faceOf(std::string_view family, bool bold);
  Face* fallback(unsigned i, bool bold);
  std::vector<Run> shape(std::string_view text, Face* primary, bool bold, double sizePt);
  void place(TextItem& item);
  void fail(Error e);
  bool drawing();
  template <typename T>
  void put(T item) { pages_.back().items.emplace_back(std::move(item)); }

  double pageW_ = 0, pageH_ = 0;
  std::vector<Page> pages_;
  std::vector<std::unique_ptr<Face>> faces_;
  std::map<std::pair<std::string, bool>, Face*, std::less<>> fonts_;
  std::vector<Face*> fallbacks_;  // per fallback face and style, opened when first needed
  std::map<std::string, std::shared_ptr<const Image>, std::less<>> images_;

  std::string family_;
  bool bold_ = false;
  double size_ = 12;
  Face* face_ = nullptr;
  Colour text_, draw_, fill_;
  double lineWidth_ = 0.2;
  std::vector<double> dash_;

  double left_ = 10, top_ = 10, right_ = 10;
  bool autoBreak_ = true;
  double breakMargin_ = 20;
  double x_ = 10, y_ = 10;
  std::function<void()> header_, footer_;
  bool inHeader_ = false, inFooter_ = false;
  std::string alias_;
  bool finished_ = false;
  std::optional<Error> error_;
};

}  // namespace sv::pdf
