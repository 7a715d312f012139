#include "pdf/image.hpp"

#include <cstdlib>

#include "core/error.hpp"

// stb's decoders, private to this file (the HTTP layer has its own copy for icons). Its SSE2 JPEG
// path does not build without optimisation, so it is left out.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_SIMD
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS 20000
#include <stb/stb_image.h>

namespace sv::pdf {
namespace {

unsigned be32(const unsigned char* p) { return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3]; }
unsigned be16(const unsigned char* p) { return unsigned(p[0]) << 8 | p[1]; }

// The pixel density a PNG states in its pHYs chunk (before the image data).
void pngDensity(std::string_view b, Image& img) {
  auto* p = reinterpret_cast<const unsigned char*>(b.data());
  for (std::size_t at = 8; at + 12 <= b.size();) {
    std::size_t len = be32(p + at);
    std::string_view type(b.data() + at + 4, 4);
    if (type == "IDAT" || len > b.size() - at - 12) return;
    if (type == "pHYs" && len == 9 && p[at + 16] == 1) {
      double x = be32(p + at + 8) * 0.0254, y = be32(p + at + 12) * 0.0254;
      if (x >= 1 && y >= 1) img.dpiX = x, img.dpiY = y;
      return;
    }
    at += len + 12;
  }
}

// The density of a JFIF header (APP0 right after the start of the image).
void jpegDensity(std::string_view b, Image& img) {
  auto* p = reinterpret_cast<const unsigned char*>(b.data());
  if (b.size() < 18 || p[2] != 0xFF || p[3] != 0xE0 || b.substr(6, 5) != std::string_view("JFIF\0", 5)) return;
  double x = be16(p + 14), y = be16(p + 16);
  if (x < 1 || y < 1) return;
  if (p[13] == 1) img.dpiX = x, img.dpiY = y;
  if (p[13] == 2) img.dpiX = x * 2.54, img.dpiY = y * 2.54;
}

}  // namespace

std::shared_ptr<const Image> readImage(std::string_view bytes, std::string_view type) {
  bool png = type == "PNG" || type == "png";
  bool jpeg = type == "JPG" || type == "JPEG" || type == "jpg" || type == "jpeg";
  if (!png && !jpeg) throw Error(fmt::format("an image of type {} cannot be drawn", quote(type)));
  if (png ? !bytes.starts_with("\x89PNG\r\n\x1a\n") : !bytes.starts_with("\xFF\xD8\xFF"))
    throw Error(fmt::format("the image is not a {}", png ? "PNG" : "JPEG"));
  if (bytes.size() > std::size_t(INT32_MAX)) throw Error("the image is too large");
  auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int len = int(bytes.size());
  int w = 0, h = 0, comp = 0;
  // The header alone first: nothing is decoded for a picture over the limits.
  if (png) {
    if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") throw Error("the image cannot be read: no PNG header");
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    w = int(std::min(be32(p + 16), 0x7fffffffu));
    h = int(std::min(be32(p + 20), 0x7fffffffu));
  } else if (!stbi_info_from_memory(data, len, &w, &h, &comp)) {
    throw Error(fmt::format("the image cannot be read: {}", stbi_failure_reason()));
  }
  if (w <= 0 || h <= 0) throw Error("the image cannot be read: it has no pixels");
  if (w > maxImageSide || h > maxImageSide || std::int64_t(w) * h > maxImagePixels)
    throw Error(fmt::format("the image is too large to draw: {} x {} pixels", w, h));

  auto img = std::make_shared<Image>();
  stbi_uc* px = stbi_load_from_memory(data, len, &w, &h, &comp, 4);
  if (!px) throw Error(fmt::format("the image cannot be read: {}", stbi_failure_reason()));
  img->width = w;
  img->height = h;
  img->px.resize(std::size_t(w) * std::size_t(h));
  for (std::size_t i = 0; i < img->px.size(); ++i)
    if (px[4 * i + 3] != 255) img->alpha = true;
  for (std::size_t i = 0; i < img->px.size(); ++i) {
    unsigned r = px[4 * i], g = px[4 * i + 1], b = px[4 * i + 2], a = img->alpha ? px[4 * i + 3] : 255;
    if (a != 255) r = (r * a + 127) / 255, g = (g * a + 127) / 255, b = (b * a + 127) / 255;
    img->px[i] = a << 24 | r << 16 | g << 8 | b;
  }
  stbi_image_free(px);
  if (png) {
    pngDensity(bytes, *img);
  } else {
    img->jpeg.assign(bytes);
    jpegDensity(bytes, *img);
  }
  return img;
}

}  // namespace sv::pdf
