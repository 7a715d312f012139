#pragma once
// Images of the PDF writer: PNG and JPEG from bytes, read through images::decodeWithin, so a
// small file declaring a huge picture is refused at no cost and a large one is drawn from a copy
// scaled down while it is read.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sv::pdf {

// More than any box of a document needs (300 dpi across an A4 page).
inline constexpr int maxDrawnSide = 2500;

struct Image {
  int width = 0, height = 0;
  double dpiX = 96, dpiY = 96;    // from the file when it says, else 96
  bool alpha = false;             // a PNG with transparency, drawn with a soft mask
  std::string jpeg;               // a JPEG's own bytes, written into the PDF as they are
  std::vector<std::uint32_t> px;  // cairo's pixels: premultiplied ARGB32 with alpha, RGB24 without
};

// Reads a "PNG" or a "JPG" ("JPEG" too), no larger than maxDrawnSide on its longer side (at the
// density that keeps its size on paper); throws sv::Error when the bytes are not an image of that
// type, cannot be decoded, or are larger than images::MaxPixels or images::MaxSide.
std::shared_ptr<const Image> readImage(std::string_view bytes, std::string_view type);

}  // namespace sv::pdf
