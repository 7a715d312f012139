#pragma once
// Images of the PDF writer: PNG and JPEG from bytes. The size is read from the header before
// anything is decoded, so that a small file declaring a huge picture is refused at no cost.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sv::pdf {

inline constexpr std::int64_t maxImagePixels = 40'000'000;
inline constexpr int maxImageSide = 20'000;

struct Image {
  int width = 0, height = 0;
  double dpiX = 96, dpiY = 96;    // from the file when it says, else 96
  bool alpha = false;             // a PNG with transparency, drawn with a soft mask
  std::string jpeg;               // a JPEG's own bytes, written into the PDF as they are
  std::vector<std::uint32_t> px;  // cairo's pixels: premultiplied ARGB32 with alpha, RGB24 without
};

// Reads a "PNG" or a "JPG" ("JPEG" too); throws sv::Error when the bytes are not an image of that
// type, cannot be decoded, or are larger than maxImagePixels or maxImageSide.
std::shared_ptr<const Image> readImage(std::string_view bytes, std::string_view type);

}  // namespace sv::pdf
