#pragma once
// Font faces of the PDF writer. A face is read by HarfBuzz (coverage, shaping, advances) when it is
// registered, and opened by FreeType for cairo only when its document is written. Font bytes are
// parsed by FreeType, HarfBuzz and cairo's subsetter alone; a face is checked when it is
// registered, so that a font that cannot serve is refused there, not half-way through a document.

#include <memory>
#include <string>
#include <string_view>

typedef struct hb_font_t hb_font_t;
typedef struct _cairo_font_face cairo_font_face_t;

namespace sv::pdf {

// The built-in fonts, in the order the build lists them.
enum class Builtin : unsigned {
  MonoRegular, MonoBold,
  DevanagariRegular, DevanagariBold, BengaliRegular, BengaliBold, GurmukhiRegular, GurmukhiBold,
  GujaratiRegular, GujaratiBold, OriyaRegular, OriyaBold, TamilRegular, TamilBold,
  TeluguRegular, TeluguBold, KannadaRegular, KannadaBold, MalayalamRegular, MalayalamBold,
};
inline constexpr unsigned builtinCount = 20;

// The faces that print what a document's own font lacks, in the order they are tried: the nine
// Indian scripts, then Mono (for a letterhead font without Latin letters).
inline constexpr unsigned fallbackFaces = 10;
constexpr Builtin fallbackFace(unsigned i, bool bold) {
  return i < 9 ? Builtin(2 + 2 * i + (bold ? 1 : 0)) : bold ? Builtin::MonoBold : Builtin::MonoRegular;
}

// The bytes of a built-in font (generated at build time).
std::string_view builtinFontFile(unsigned i);
inline std::string_view builtinBytes(Builtin b) { return builtinFontFile(static_cast<unsigned>(b)); }

class Face {
 public:
  // A face over built-in bytes; its HarfBuzz font is shared by every document.
  static std::unique_ptr<Face> builtin(Builtin b);
  // A face over a copy of the bytes; throws sv::Error when they are not a usable TrueType font.
  static std::unique_ptr<Face> load(std::string_view bytes);
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  hb_font_t* hb() const { return hb_; }
  unsigned unitsPerEm() const { return upem_; }
  // Whether the face has a glyph of its own for the character.
  bool covers(char32_t c) const;
  // The cairo face, opened through FreeType on first use; throws sv::Error when that fails.
  cairo_font_face_t* cairo();

 private:
  Face() = default;
  std::shared_ptr<const std::string> owned_;  // the bytes of a loaded font
  std::string_view bytes_;
  hb_font_t* hb_ = nullptr;
  unsigned upem_ = 1000;
  cairo_font_face_t* cairo_ = nullptr;
};

}  // namespace sv::pdf
