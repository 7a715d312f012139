/*
 * Opens one set of font bytes twice: through HarfBuzz at once, for coverage and measuring, and
 * through FreeType for cairo only when `cairo()` is first called. Neither library copies the
 * bytes, so ownership runs through everything here: built-in bytes are static, while loaded ones
 * are shared between the `Face` and the hold attached to cairo's face. FreeType faces are opened
 * and closed under one lock.
 */
#include "pdf/fonts.hpp"

#include <array>
#include <mutex>

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H
#include <hb.h>

#include "core/error.hpp"

namespace sv::pdf {
namespace {

// One FreeType library for the process. Opening and closing faces goes through the lock (FreeType
// asks for that of a shared library); a face itself is used by one document only. The library is
// never closed, so a face that cairo still caches after its document is gone closes safely.
std::mutex ft_lock;
// Called with `ft_lock` held. If starting fails, the exception leaves the static unset and the
// next call tries again.
FT_Library library() {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) throw Error("FreeType cannot start");
    return l;
  }();
  return lib;
}

struct FTHold {
  FT_Face face = nullptr;
  std::shared_ptr<const std::string> bytes;  // kept while cairo holds the face
};

// Runs when cairo drops its last reference, possibly after the `Face` is gone. The FreeType face
// closes first, as it still reads the bytes that `hold` keeps.
void closeHold(void* p) {
  auto* hold = static_cast<FTHold*>(p);
  {
    std::lock_guard lock(ft_lock);
    FT_Done_Face(hold->face);
  }
  delete hold;
}

// Cairo tells keys apart by address; the content does not matter.
const cairo_user_data_key_t hold_key{};

// `why` must come in empty, since any text in it at the end counts as a refusal. The bytes must
// outlive the returned face.
FT_Face openFT(std::string_view bytes, std::string& why) {
  std::lock_guard lock(ft_lock);
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(library(), reinterpret_cast<const FT_Byte*>(bytes.data()), FT_Long(bytes.size()), 0,
                         &face) != 0) {
    why = "FreeType cannot open it";
    return nullptr;
  }
  FT_ULong glyf = 0;
  if (!FT_IS_SCALABLE(face) || !FT_IS_SFNT(face) || face->num_glyphs <= 0)
    why = "it is not a scalable TrueType font";
  else if (FT_Load_Sfnt_Table(face, TTAG_glyf, 0, nullptr, &glyf) != 0 || glyf == 0)
    why = "it has no TrueType outlines";
  else if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0)
    why = "it has no Unicode character map";
  if (!why.empty()) {
    FT_Done_Face(face);
    return nullptr;
  }
  return face;
}

hb_font_t* hbFont(std::string_view bytes) {
  hb_blob_t* blob = hb_blob_create(bytes.data(), unsigned(bytes.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  hb_blob_destroy(blob);
  hb_font_t* font = hb_font_create(face);
  hb_face_destroy(face);
  // With the scale at units per em, positions come out in font units: in a 2048-unit font, 1024 is
  // half an em.
  hb_font_set_scale(font, int(hb_face_get_upem(hb_font_get_face(font))), int(hb_face_get_upem(hb_font_get_face(font))));
  hb_font_make_immutable(font);
  return font;
}

}  // namespace

std::unique_ptr<Face> Face::builtin(Builtin b) {
  // Built-in fonts are read once; HarfBuzz fonts are safe to share once immutable.
  static const std::array<hb_font_t*, builtinCount> shared = [] {
    std::array<hb_font_t*, builtinCount> fonts{};
    for (unsigned i = 0; i < builtinCount; ++i) fonts[i] = hbFont(builtinFontFile(i));
    return fonts;
  }();
  std::unique_ptr<Face> f(new Face);
  f->bytes_ = builtinBytes(b);
  // Each `Face` takes its own reference, so its destructor can drop one without freeing the shared
  // font.
  f->hb_ = hb_font_reference(shared[unsigned(b)]);
  f->upem_ = hb_face_get_upem(hb_font_get_face(f->hb_));
  return f;
}

std::unique_ptr<Face> Face::load(std::string_view bytes) {
  auto owned = std::make_shared<const std::string>(bytes);
  std::string why;
  // Opened only to check the font, then closed; `cairo()` opens it again when needed.
  FT_Face probe = openFT(*owned, why);
  if (!probe) throw Error(fmt::format("the font cannot be used: {}", why));
  {
    std::lock_guard lock(ft_lock);
    FT_Done_Face(probe);
  }
  std::unique_ptr<Face> f(new Face);
  f->owned_ = std::move(owned);
  // The view must point into the owned copy, not the caller's bytes, which may go away after this
  // call.
  f->bytes_ = *f->owned_;
  f->hb_ = hbFont(f->bytes_);
  f->upem_ = hb_face_get_upem(hb_font_get_face(f->hb_));
  if (f->upem_ == 0 || hb_face_get_glyph_count(hb_font_get_face(f->hb_)) == 0)
    throw Error("the font cannot be used: HarfBuzz finds no glyphs in it");
  return f;
}

Face::~Face() {
  if (cairo_) cairo_font_face_destroy(cairo_);
  hb_font_destroy(hb_);
}

bool Face::covers(char32_t c) const {
  hb_codepoint_t g = 0;
  // Glyph 0 is the "missing" glyph, so it does not count as coverage.
  return hb_font_get_nominal_glyph(hb_, c, &g) && g != 0;
}

cairo_font_face_t* Face::cairo() {
  if (cairo_) return cairo_;
  std::string why;
  FT_Face ft = openFT(bytes_, why);
  if (!ft) throw Error(fmt::format("the font cannot be used: {}", why));
  auto* hold = new FTHold{ft, owned_};
  cairo_font_face_t* face = cairo_ft_font_face_create_for_ft_face(ft, FT_LOAD_NO_HINTING);
  // If attaching fails, cairo will not call `closeHold`, so it is called by hand below, after the
  // cairo face is released.
  if (cairo_font_face_status(face) != CAIRO_STATUS_SUCCESS ||
      cairo_font_face_set_user_data(face, &hold_key, hold, closeHold) != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(face);
    closeHold(hold);
    throw Error("the font cannot be used: cairo cannot take it");
  }
  cairo_ = face;
  return cairo_;
}

}  // namespace sv::pdf
