#pragma once
// The drawing behind the installable app's icons and the favicon: square canvases of 8-bit RGBA
// with premultiplied alpha, filled with the accent colour, with the clinic's logo scaled onto them
// (bilinear, source over destination) or a white cross. PNG out; PNG and JPEG in.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sv {
class Ctx;
}

namespace sv::http::icons {

// A logo is read at most this large (scaled down while it is read), from a file of at most
// MaxFileBytes.
inline constexpr int MaxSide = 512;
inline constexpr std::size_t MaxFileBytes = 8u << 20;

// Premultiplied: each colour channel is at most the alpha.
struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Colour&) const = default;
};

// Pixels row by row, four bytes each (r, g, b, a, premultiplied).
class Image {
 public:
  Image() = default;
  // A fully transparent image; width and height at most 65535.
  Image(int width, int height);
  int width() const noexcept { return w_; }
  int height() const noexcept { return h_; }
  Colour at(int x, int y) const noexcept {
    auto* p = px_.get() + (std::size_t(y) * std::size_t(w_) + std::size_t(x)) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
  void set(int x, int y, Colour c) noexcept {
    auto* p = px_.get() + (std::size_t(y) * std::size_t(w_) + std::size_t(x)) * 4;
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
  }
  const std::uint8_t* data() const noexcept { return px_.get(); }

 private:
  friend std::optional<Image> decode(const Ctx& ctx, std::FILE* file);
  struct Free {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
  };
  int w_ = 0, h_ = 0;
  std::unique_ptr<std::uint8_t[], Free> px_;
};

// "#rrggbb" (the "#" optional) as an opaque colour; anything else is the default teal #0d7a72.
Colour parseHex(std::string_view text);

// Every pixel replaced by the colour.
void fill(Image& canvas, Colour c);

// The image scaled (up or down) to fit the canvas shrunk by the inset on every side, keeping its
// proportions, centred, and composited over what is there.
void fit(Image& canvas, const Image& image, int inset);

// The image's colour at a point between pixels, bilinear over the four neighbours.
Colour sample(const Image& image, double fx, double fy);

// An opaque white cross, its bars a fifth of the inset area thick.
void drawCross(Image& canvas, int inset);

// The canvas as PNG (non-premultiplied, as PNG stores it); nothing when encoding fails.
std::optional<std::string> encodePNG(const Image& canvas);

// A PNG or JPEG from the file, the format found from its content, through images::decodeWithin
// (at most MaxSide on its longer side); nothing when it cannot be decoded, is empty or is past the
// size images are read at. The context's end is thrown.
std::optional<Image> decode(const Ctx& ctx, std::FILE* file);

}  // namespace sv::http::icons
