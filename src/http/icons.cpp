/*
 * Turns a logo file or a plain cross into PNG bytes by way of an in-memory pixel buffer. decode
 * reads the logo, fill lays the ground, fit or drawCross paints over it, and encodePNG writes the
 * result out. fill replaces whatever the canvas holds, so it has to come first. Blending and
 * sampling work on premultiplied values, and encodePNG divides the alpha out again.
 */
#include "http/icons.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

#include "core/error.hpp"

#include "images/images.hpp"

// The encoder only: pictures are read through images::decodeWithin.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace sv::http::icons {

namespace {

constexpr Colour teal{13, 122, 114, 255};
constexpr Colour white{255, 255, 255, 255};

// Source over destination, premultiplied, in 16-bit steps so that an opaque source replaces the
// pixel exactly and a transparent one leaves it exactly as it was.
Colour over(Colour d, Colour s) {
  // Multiplying by 0x101 widens 8 bits to 16, so alpha 255 becomes 0xffff and the destination
  // drops out. White 255 under a source of 128 at alpha 128 gives 32639 + 32896 = 65535, then 255.
  // The sum fits only while no source channel exceeds its alpha.
  std::uint64_t a = (0xffffu - std::uint64_t(s.a) * 0x101) * 0x101;
  auto ch = [&](std::uint8_t dc, std::uint8_t sc) {
    return std::uint8_t((std::uint64_t(dc) * a / 0xffff + std::uint64_t(sc) * 0x101) >> 8);
  };
  return {ch(d.r, s.r), ch(d.g, s.g), ch(d.b, s.b), ch(d.a, s.a)};
}

void appendTo(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), std::size_t(size));
}

}  // namespace

Image::Image(int width, int height) : w_(width), h_(height) {
  auto n = std::size_t(width) * std::size_t(height) * 4;
  // Zeroed memory is a transparent image. calloc may return null for zero bytes, so an empty image
  // asks for one byte and null still means out of memory.
  px_.reset(static_cast<std::uint8_t*>(std::calloc(n ? n : 1, 1)));
  if (!px_) throw std::bad_alloc();
}

Colour parseHex(std::string_view text) {
  if (text.starts_with('#')) text.remove_prefix(1);
  if (text.size() != 6) return teal;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  // from_chars stops at the first character that is no hex digit; the end check refuses a text
  // like 12345g.
  if (ec != std::errc() || end != text.data() + text.size()) return teal;
  return {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v), 255};
}

void fill(Image& canvas, Colour c) {
  for (int y = 0; y < canvas.height(); ++y)
    for (int x = 0; x < canvas.width(); ++x) canvas.set(x, y, c);
}

void fit(Image& canvas, const Image& image, int inset) {
  int areaW = canvas.width() - 2 * inset, areaH = canvas.height() - 2 * inset;
  if (image.width() == 0 || image.height() == 0 || areaW <= 0 || areaH <= 0) return;
  // The smaller ratio lets both sides fit. A 512 by 256 logo on a 192 square with inset 16 gets
  // scale 160 / 512 = 0.3125, so it becomes 160 by 80 with its corner at 16, 56.
  double scale = std::min(double(areaW) / image.width(), double(areaH) / image.height());
  int w = std::min(int(image.width() * scale), areaW);
  int h = std::min(int(image.height() * scale), areaH);
  int left = inset + (areaW - w) / 2, top = inset + (areaH - h) / 2;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto s = sample(image, (x + 0.5) / scale, (y + 0.5) / scale);
      canvas.set(left + x, top + y, over(canvas.at(left + x, top + y), s));
    }
}

// Weights the neighbours by the fractional part: fx 2.25 takes a quarter of column 3 and the rest
// of column 2. The image must not be empty, or the clamps would have an upper bound of -1; fit
// returns early for such an image.
Colour sample(const Image& image, double fx, double fy) {
  int x0 = int(fx), y0 = int(fy);
  double tx = fx - x0, ty = fy - y0;
  auto cx = [&](int x) { return std::clamp(x, 0, image.width() - 1); };
  auto cy = [&](int y) { return std::clamp(y, 0, image.height() - 1); };
  auto c00 = image.at(cx(x0), cy(y0)), c10 = image.at(cx(x0 + 1), cy(y0));
  auto c01 = image.at(cx(x0), cy(y0 + 1)), c11 = image.at(cx(x0 + 1), cy(y0 + 1));
  auto mix = [&](double v00, double v10, double v01, double v11) {
    double top = v00 + (v10 - v00) * tx;
    double bottom = v01 + (v11 - v01) * tx;
    return std::uint8_t(std::clamp(top + (bottom - top) * ty, 0.0, 255.0));
  };
  return {mix(c00.r, c10.r, c01.r, c11.r), mix(c00.g, c10.g, c01.g, c11.g), mix(c00.b, c10.b, c01.b, c11.b),
          mix(c00.a, c10.a, c01.a, c11.a)};
}

void drawCross(Image& canvas, int inset) {
  int areaW = canvas.width() - 2 * inset, areaH = canvas.height() - 2 * inset;
  // Rounded down twice: an area 160 wide gives 32, then 16, so the bars are 32 thick. Below 10 the
  // half is 0 and nothing is drawn.
  int half = areaW / 5 / 2;
  int cx = inset + areaW / 2, cy = inset + areaH / 2;
  auto put = [&](int x, int y) {
    if (x >= 0 && y >= 0 && x < canvas.width() && y < canvas.height()) canvas.set(x, y, white);
  };
  for (int y = cy - half; y < cy + half; ++y)
    for (int x = inset; x < inset + areaW; ++x) put(x, y);
  for (int x = cx - half; x < cx + half; ++x)
    for (int y = inset; y < inset + areaH; ++y) put(x, y);
}

std::optional<std::string> encodePNG(const Image& canvas) {
  auto n = std::size_t(canvas.width()) * std::size_t(canvas.height()) * 4;
  if (n == 0) return std::nullopt;
  std::string straight(n, '\0');
  auto* in = canvas.data();
  auto* out = reinterpret_cast<std::uint8_t*>(straight.data());
  for (std::size_t i = 0; i < n; i += 4) {
    std::uint32_t a = in[i + 3];
    out[i + 3] = std::uint8_t(a);
    // Works in 16 bits: 64 at alpha 128 gives 32767, then 127. Alpha 0 has its own case because it
    // would divide by zero.
    for (int c = 0; c < 3; ++c)
      out[i + c] = a == 255 ? in[i + c] : a == 0 ? 0 : std::uint8_t((std::uint32_t(in[i + c]) * 0xffff / a) >> 8);
  }
  std::string png;
  if (!stbi_write_png_to_func(appendTo, &png, canvas.width(), canvas.height(), 4, straight.data(), canvas.width() * 4))
    return std::nullopt;
  return png;
}

std::optional<Image> decode(const Ctx& ctx, std::FILE* file) {
  if (!file) return std::nullopt;
  std::string bytes;
  char buf[64 << 10];
  // A file of exactly MaxFileBytes gets one more read, which finds its end. A longer one passes
  // the limit by at most one buffer and is refused below.
  while (bytes.size() <= MaxFileBytes) {
    auto n = std::fread(buf, 1, sizeof buf, file);
    bytes.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(file) || bytes.size() > MaxFileBytes) return std::nullopt;
  images::Image decoded;
  try {
    decoded = images::decodeWithin(ctx, bytes, MaxSide);
  } catch (const Error& e) {
    // The request's end stops it; a file that is no picture, or too large a one, is no logo.
    if (is(e, ErrCanceled) || is(e, ErrDeadlineExceeded)) throw;
    return std::nullopt;
  }
  Image img(decoded.width, decoded.height);
  std::memcpy(img.px_.get(), decoded.pixels.data(), decoded.pixels.size());
  return img;
}

}  // namespace sv::http::icons
