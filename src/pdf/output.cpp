// Writing a finished document: its display lists replayed into cairo's PDF surface. cairo subsets
// each TrueType face as a CID font with a ToUnicode map, keeps a run's clusters so that extraction
// gives back the text, writes a PNG's alpha as a soft mask and a JPEG's own bytes.
#include <cmath>
#include <map>
#include <numbers>

#include <cairo-pdf.h>
#include <cairo.h>

#include "pdf/writer.hpp"

namespace sv::pdf {
namespace {

// A point is 1/72 inch and an inch 25.4 mm, so a 210 mm page is about 595.3 points wide.
constexpr double ptPerMm = 72 / 25.4;

// Write callback for cairo: `out` is the string in write(), and the pieces of the file are
// appended as they come.
cairo_status_t append(void* out, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void colour(cairo_t* cr, Colour c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

// Strokes and uses up the current path. Width and dash are in millimetres, because the page's
// scale is in force. The dash is set every time since cairo keeps the last one; a count of 0 gives
// a solid line.
void stroke(cairo_t* cr, double width, Colour c, const std::vector<double>& dash) {
  cairo_set_line_width(cr, width);
  cairo_set_dash(cr, dash.empty() ? nullptr : dash.data(), int(dash.size()), 0);
  colour(cr, c);
  cairo_stroke(cr);
}

// The radius is held to half the shorter side so that the corners can't overlap: 5 on a 10 x 4 box
// becomes 2.
void roundedPath(cairo_t* cr, const RectItem& r) {
  double rad = std::min({r.radius, r.w / 2, r.h / 2});
  if (rad <= 0) {
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    return;
  }
  // With y pointing down, -q is the top and angles run clockwise. Each arc is joined to the one
  // before by a straight line, which draws the sides; the new sub-path keeps the first arc from
  // being joined to an earlier point.
  constexpr double q = std::numbers::pi / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.x + r.w - rad, r.y + rad, rad, -q, 0);
  cairo_arc(cr, r.x + r.w - rad, r.y + r.h - rad, rad, 0, q);
  cairo_arc(cr, r.x + rad, r.y + r.h - rad, rad, q, 2 * q);
  cairo_arc(cr, r.x + rad, r.y + rad, rad, 2 * q, 3 * q);
  cairo_close_path(cr);
}

// Owns the cairo surfaces but only borrows the pixels and JPEG bytes behind them. Images are keyed
// by address, so each must stay alive and in place until the PDF surface is finished.
struct Surfaces {
  std::map<const Image*, cairo_surface_t*> made;
  ~Surfaces() {
    for (auto& [img, s] : made) cairo_surface_destroy(s);
  }
  // One surface per image, so that an image drawn on every page is written once.
  cairo_surface_t* of(const Image& img) {
    // A new key starts as null, and `s` refers to the map's own slot, so assigning to it below
    // stores the surface for later calls.
    auto& s = made[&img];
    if (s) return s;
    auto* px = reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(img.px.data()));
    s = cairo_image_surface_create_for_data(px, img.alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, img.width,
                                            img.height, img.width * 4);
    // No destroy callback is given, so cairo leaves these bytes to the image that owns them.
    if (!img.jpeg.empty())
      cairo_surface_set_mime_data(s, CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(img.jpeg.data()),
                                  img.jpeg.size(), nullptr, nullptr);
    return s;
  }
};

// Replays shaped text: glyph positions are used as they stand, and nothing is measured or laid out
// again here.
void draw(cairo_t* cr, const TextItem& t) {
  std::vector<cairo_glyph_t> glyphs;
  std::vector<cairo_text_cluster_t> clusters;
  for (auto& run : t.runs) {
    if (run.glyphs.empty()) continue;
    cairo_set_font_face(cr, run.face->cairo());
    // Font sizes are in points but the page is drawn in millimetres: 10 pt becomes about 3.53.
    cairo_set_font_size(cr, run.sizePt * 25.4 / 72);
    colour(cr, t.colour);
    glyphs.clear();
    clusters.clear();
    for (auto& g : run.glyphs) glyphs.push_back({g.id, g.x, g.y});
    for (auto& c : run.clusters) clusters.push_back({c.bytes, c.glyphs});
    // The clusters' byte and glyph counts must add up to those of the run, or cairo puts the
    // context into an error state that check() reports after the page.
    cairo_show_text_glyphs(cr, run.text.data(), int(run.text.size()), glyphs.data(), int(glyphs.size()),
                           clusters.data(), int(clusters.size()), cairo_text_cluster_flags_t(0));
  }
}

// A cairo context keeps its first error and ignores later drawing, so one check after each page is
// enough.
void check(cairo_t* cr) {
  if (auto s = cairo_status(cr); s != CAIRO_STATUS_SUCCESS)
    throw Error(fmt::format("writing the PDF: {}", cairo_status_to_string(s)));
}

}  // namespace

// Finishes the document, then throws any error recorded while it was being built, before cairo is
// touched. `out` is declared before the surface so that it outlives it: destroying a surface can
// still write through append.
std::string Document::write() {
  finish();
  if (error_) throw *error_;
  if (pages_.empty()) throw Error("the document has no pages");
  std::string out;
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_pdf_surface_create_for_stream(append, &out, pages_[0].w * ptPerMm, pages_[0].h * ptPerMm),
      cairo_surface_destroy);
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "Sorvantile");
  Surfaces images;
  {
    // The context lives in its own block so that it is released before the surface is finished
    // below.
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> ctx(cairo_create(surface.get()), cairo_destroy);
    cairo_t* cr = ctx.get();
    // Outlines as designed: no hinting, and advances as the shaping gave them.
    std::unique_ptr<cairo_font_options_t, decltype(&cairo_font_options_destroy)> options(cairo_font_options_create(),
                                                                                          cairo_font_options_destroy);
    cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, options.get());
    for (auto& page : pages_) {
      // Pages may differ in size, and cairo takes a page's size only before anything is drawn on
      // it.
      cairo_pdf_surface_set_size(surface.get(), page.w * ptPerMm, page.h * ptPerMm);
      // Without this save and the restore after the items, the millimetre scale would multiply
      // from page to page.
      cairo_save(cr);
      cairo_scale(cr, ptPerMm, ptPerMm);
      for (auto& item : page.items) {
        if (auto* t = std::get_if<TextItem>(&item)) {
          draw(cr, *t);
        } else if (auto* l = std::get_if<LineItem>(&item)) {
          cairo_move_to(cr, l->x1, l->y1);
          cairo_line_to(cr, l->x2, l->y2);
          stroke(cr, l->width, l->colour, l->dash);
        } else if (auto* r = std::get_if<RectItem>(&item)) {
          roundedPath(cr, *r);
          if (r->fill) {
            colour(cr, r->fillColour);
            // A plain fill uses up the path, so it is preserved when the outline is still to be
            // stroked.
            r->stroke ? cairo_fill_preserve(cr) : cairo_fill(cr);
          }
          if (r->stroke) stroke(cr, r->width, r->lineColour, r->dash);
        } else if (auto* im = std::get_if<ImageItem>(&item)) {
          const Image& img = *im->image;
          cairo_save(cr);
          cairo_translate(cr, im->x, im->y);
          // An image surface is one unit per pixel, so 300 pixels across 30 mm need a scale of
          // 0.1. Paint then covers only the image, as a surface is transparent beyond its edges.
          cairo_scale(cr, im->w / img.width, im->h / img.height);
          cairo_set_source_surface(cr, images.of(img), 0, 0);
          cairo_paint(cr);
          cairo_restore(cr);
        }
      }
      cairo_restore(cr);
      cairo_show_page(cr);
      check(cr);
    }
  }
  // Finishing writes the end of the file into `out`, so the string is complete, and late write
  // errors show, only after this call.
  cairo_surface_finish(surface.get());
  if (auto s = cairo_surface_status(surface.get()); s != CAIRO_STATUS_SUCCESS)
    throw Error(fmt::format("writing the PDF: {}", cairo_status_to_string(s)));
  return out;
}

}  // namespace sv::pdf
