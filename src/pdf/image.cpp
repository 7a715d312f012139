#include "pdf/image.hpp"

#include <cstdlib>

#include "core/error.hpp"

#include "images/images.hpp"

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
  const auto header = images::readHeader(bytes);
  if (!header || header->format != (png ? images::Format::PNG : images::Format::JPEG))
    throw Error(fmt::format("the image is not a {}", png ? "PNG" : "JPEG"));
  // Documents are drawn without a request's context: the decode waits its turn however long.
  auto decoded = images::decodeWithin(Ctx{}, bytes, maxDrawnSide);
  auto img = std::make_shared<Image>();
  img->width = decoded.width;
  img->height = decoded.height;
  img->px.resize(std::size_t(img->width) * std::size_t(img->height));
  const auto* px = decoded.pixels.data();
  for (std::size_t i = 0; i < img->px.size(); ++i)
    if (px[4 * i + 3] != 255) img->alpha = true;
  for (std::size_t i = 0; i < img->px.size(); ++i) {
    const unsigned r = px[4 * i], g = px[4 * i + 1], b = px[4 * i + 2], a = img->alpha ? px[4 * i + 3] : 255;
    img->px[i] = a << 24 | r << 16 | g << 8 | b;
  }
  if (png) pngDensity(bytes, *img);
  else jpegDensity(bytes, *img);
  // Scaled down to be drawn: the same size on paper, at the density that now makes it.
  const double shrunk = double(img->width) / double(header->width);
  img->dpiX *= shrunk, img->dpiY *= shrunk;
  if (jpeg && shrunk == 1) img->jpeg.assign(bytes);
  return img;
}

}  // namespace sv::pdf
