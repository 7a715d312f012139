// Uploaded logos scaled down to what the screens and letterheads show: 512 px on the longer side.
#include <algorithm>
#include <cstdint>
#include <string>

#include "images/images.hpp"
#include "modules/documents/branding.hpp"

// The encoder only: pictures are read through images::decodeWithin.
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
#ifndef __clang__  // GCC's own warning
#pragma GCC diagnostic ignored "-Wuseless-cast"
#endif
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace sv::service {

namespace {

constexpr int LogoSide = 512;
constexpr int JPEGQuality = 90;

void appendTo(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), std::size_t(size));
}

}  // namespace

Scaled scaleLogo(const Ctx& ctx, std::string bytes, std::string mime) {
  if (mime.find("svg") != std::string::npos) return {std::move(bytes), std::move(mime)};
  const auto header = images::readHeader(bytes);
  if (!header) return {std::move(bytes), std::move(mime)};
  images::checkSize(*header);
  if (std::max(header->width, header->height) <= LogoSide) return {std::move(bytes), std::move(mime)};

  Image scaled;
  try {
    scaled = images::decodeWithin(ctx, bytes, LogoSide);
  } catch (const Error& e) {
    // A damaged file is kept as it came; the request's end stops the upload.
    if (is(e, ErrCanceled) || is(e, ErrDeadlineExceeded)) throw;
    return {std::move(bytes), std::move(mime)};
  }
  const int W = scaled.width, H = scaled.height;
  // Premultiplied as sampled; what the encoders store is the plain colour.
  auto& out = scaled.pixels;
  for (std::size_t i = 0; i < out.size(); i += 4) {
    const std::uint32_t a = out[i + 3];
    for (std::size_t c = 0; c < 3; ++c)
      out[i + c] = a == 0 ? 0 : std::uint8_t(std::min<std::uint32_t>(255, (out[i + c] * 0x101u * 0xffffu / (a * 0x101u)) >> 8));
  }

  std::string encoded;
  if (mime.find("jpeg") != std::string::npos) {
    if (stbi_write_jpg_to_func(appendTo, &encoded, W, H, 4, out.data(), JPEGQuality) != 0)
      return {std::move(encoded), std::move(mime)};
  } else if (stbi_write_png_to_func(appendTo, &encoded, W, H, 4, out.data(), W * 4) != 0) {
    return {std::move(encoded), "image/png"};
  }
  return {std::move(bytes), std::move(mime)};
}

}  // namespace sv::service
