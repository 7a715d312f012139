#pragma once
// Pictures from outside (logos, doctors' signatures, the favicon): PNG and JPEG, read so that no
// file can make the server hold more than a few rows of it. The size is read from the header
// alone and a picture past the bound is refused before anything is decoded; decoding streams row
// by row, scaling down on the way, under one small gate for all image work in the process, and it
// stops at the next row once its request's context ends.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/ctx.hpp"
#include "core/error.hpp"

namespace sv::images {

// The largest picture read at all: a file of a few kilobytes can declare one of gigabytes.
inline constexpr std::int64_t MaxPixels = 40'000'000;
inline constexpr int MaxSide = 20'000;

enum class Format { PNG, JPEG };

struct Header {
  Format format = Format::PNG;
  int width = 0, height = 0;
};

// The format and size from the first bytes alone; none when they are not a PNG's or a JPEG's
// header.
std::optional<Header> readHeader(std::string_view bytes);

// Refuses (400) a picture past MaxPixels or MaxSide with a sentence for staff.
void checkSize(const Header& header);

// Pixels row by row, four 8-bit channels each (r, g, b, a).
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};
struct RGBA {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const RGBA&) const = default;
};

// The colour at (fx, fy) between pixels of an image of straight (not premultiplied) colour,
// bilinear over the four neighbours held inside the image, multiplied by alpha.
RGBA bilinear(const Image& image, double fx, double fy);

// Holds one of the few places for decoding, waiting for one as long as the context allows
// (its end is thrown: ErrDeadlineExceeded or ErrCanceled).
class Slot {
 public:
  explicit Slot(const Ctx& ctx);
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// The picture decoded no larger than `side` pixels on its longer side, with the colour multiplied
// by alpha. A larger one is scaled down while it is read: pixel (x, y) of the W × H result
// (W = max(1, width × s) truncated, H likewise, s = side / the longer side) is `bilinear` of the
// source at ((x + 0.5) / s, (y + 0.5) / s). Takes a Slot for the decoding; refuses a picture past
// the bound as checkSize does; throws an Error when the bytes do not decode and the context's end
// when it comes first.
Image decodeWithin(const Ctx& ctx, std::string_view bytes, int side);

}  // namespace sv::images
