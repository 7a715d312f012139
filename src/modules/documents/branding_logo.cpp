// Uploaded logos scaled down to what the screens and letterheads show: 512 px on the longer side.
#include <algorithm>
#include <cstdint>
#include <string>

#include "modules/documents/branding.hpp"

// Its own copy of the decoders, kept to the three formats a logo is decoded from, so that an
// uploaded file meets as few of them as possible. The SSE2 JPEG path does not build without
// optimisation (debug builds), and logos are small, so it is left out.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_SIMD
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wcast-qual"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wuseless-cast"
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace sv::service {

namespace {

constexpr int LogoSide = 512;
// A header declaring more is not decoded: a crafted file of a few kilobytes can declare an image
// that would take gigabytes.
constexpr std::uint64_t MaxPixels = 40'000'000;
constexpr int MaxSide = 20'000;
constexpr int JPEGQuality = 90;

// The 16-bit channels of a pixel with the colour multiplied by alpha.
struct Wide {
  std::uint32_t r, g, b, a;
};

Wide wideAt(const Image& img, int x, int y) {
  const auto* p = img.pixels.data() + (std::size_t(y) * std::size_t(img.width) + std::size_t(x)) * 4;
  const std::uint32_t a = p[3] * 0x101u;
  auto ch = [&](std::uint8_t c) { return std::uint32_t(c) * 0x101u * a / 0xffffu; };
  return {ch(p[0]), ch(p[1]), ch(p[2]), a};
}

void appendTo(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), std::size_t(size));
}

}  // namespace

RGBA bilinear(const Image& image, double fx, double fy) {
  const auto x0 = static_cast<std::int64_t>(fx), y0 = static_cast<std::int64_t>(fy);
  const double tx = fx - double(x0), ty = fy - double(y0);
  auto cx = [&](std::int64_t x) { return int(std::clamp<std::int64_t>(x, 0, image.width - 1)); };
  auto cy = [&](std::int64_t y) { return int(std::clamp<std::int64_t>(y, 0, image.height - 1)); };
  const int xa = cx(x0), xb = cx(x0 + 1), ya = cy(y0), yb = cy(y0 + 1);
  const Wide c00 = wideAt(image, xa, ya), c10 = wideAt(image, xb, ya), c01 = wideAt(image, xa, yb),
             c11 = wideAt(image, xb, yb);
  auto mix = [&](std::uint32_t a00, std::uint32_t a10, std::uint32_t a01, std::uint32_t a11) {
    const double top = a00 + (double(a10) - a00) * tx;
    const double bottom = a01 + (double(a11) - a01) * tx;
    const double v = top + (bottom - top) * ty;
    return std::uint8_t(std::uint32_t(v) >> 8);
  };
  return {mix(c00.r, c10.r, c01.r, c11.r), mix(c00.g, c10.g, c01.g, c11.g), mix(c00.b, c10.b, c01.b, c11.b),
          mix(c00.a, c10.a, c01.a, c11.a)};
}

Scaled scaleLogo(std::string bytes, std::string mime) {
  if (mime.find("svg") != std::string::npos) return {std::move(bytes), std::move(mime)};
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int len = bytes.size() > std::size_t(INT32_MAX) ? INT32_MAX : int(bytes.size());
  int w = 0, h = 0, channels = 0;
  // The size from the header first: too large a logo is kept as it came, as one that does not decode.
  if (!stbi_info_from_memory(data, len, &w, &h, &channels) || w <= 0 || h <= 0 || w > MaxSide || h > MaxSide ||
      std::uint64_t(w) * std::uint64_t(h) > MaxPixels)
    return {std::move(bytes), std::move(mime)};
  if (std::max(w, h) <= LogoSide) return {std::move(bytes), std::move(mime)};

  std::unique_ptr<stbi_uc, void (*)(void*)> px(stbi_load_from_memory(data, len, &w, &h, &channels, 4), stbi_image_free);
  if (!px) return {std::move(bytes), std::move(mime)};
  Image src{w, h, std::vector<std::uint8_t>(px.get(), px.get() + std::size_t(w) * std::size_t(h) * 4)};
  px.reset();

  const double s = double(LogoSide) / double(std::max(w, h));
  const int W = std::max(1, int(double(w) * s)), H = std::max(1, int(double(h) * s));
  // Premultiplied as sampled; what the encoders store is the plain colour.
  std::vector<std::uint8_t> out(std::size_t(W) * std::size_t(H) * 4);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      auto c = bilinear(src, (x + 0.5) / s, (y + 0.5) / s);
      auto* p = out.data() + (std::size_t(y) * std::size_t(W) + std::size_t(x)) * 4;
      auto plain = [&](std::uint8_t v) {
        if (c.a == 0) return std::uint8_t(0);
        return std::uint8_t(std::min<std::uint32_t>(255, (std::uint32_t(v) * 0x101u * 0xffffu / (c.a * 0x101u)) >> 8));
      };
      p[0] = plain(c.r), p[1] = plain(c.g), p[2] = plain(c.b), p[3] = c.a;
    }

  std::string encoded;
  bool ok = false;
  if (mime.find("jpeg") != std::string::npos) {
    ok = stbi_write_jpg_to_func(appendTo, &encoded, W, H, 4, out.data(), JPEGQuality) != 0;
    if (ok) return {std::move(encoded), std::move(mime)};
  } else {
    ok = stbi_write_png_to_func(appendTo, &encoded, W, H, 4, out.data(), W * 4) != 0;
    if (ok) return {std::move(encoded), "image/png"};
  }
  return {std::move(bytes), std::move(mime)};
}

}  // namespace sv::service
