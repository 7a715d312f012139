/*
 * Averages boxes of source pixels to make a smaller picture, and feeds RGBA rows to libjpeg to get
 * JPEG bytes in a string. The two functions share no state. libjpeg reports a fatal error through
 * a callback that must not return, so the encoder jumps back to its own frame and throws from
 * there.
 */
#include "imaging/picture.hpp"

#include <csetjmp>
#include <cstdio>

#include <algorithm>
#include <vector>

#include <jpeglib.h>

#include "core/error.hpp"

namespace sv::imaging {

images::Image shrink(const images::Image& p, int limit) {
  if (limit <= 0 || (p.width <= limit && p.height <= limit)) return p;
  double scale = static_cast<double>(limit) / std::max(p.width, p.height);
  int w = std::max(1, static_cast<int>(p.width * scale)), h = std::max(1, static_cast<int>(p.height * scale));
  images::Image out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  // The source pixels [first, second) that output index i averages, at least one and within the
  // side. Reducing 1000 to 400 gives scale 0.4, so index 0 covers 0 to 1 and index 1 covers 2 to
  // 4.
  auto span = [&](int i, int size) {
    int from = static_cast<int>(i / scale);
    int to = std::min(static_cast<int>((i + 1) / scale), size);
    return std::pair{std::min(from, size - 1), std::max(to, std::min(from, size - 1) + 1)};
  };
  for (int y = 0; y < h; ++y) {
    auto [y0, y1] = span(y, p.height);
    for (int x = 0; x < w; ++x) {
      auto [x0, x1] = span(x, p.width);
      std::uint64_t sum[3] = {0, 0, 0};
      for (int sy = y0; sy < y1; ++sy) {
        const std::uint8_t* row = &p.pixels[(static_cast<std::size_t>(sy) * p.width + x0) * 4];
        for (int sx = x0; sx < x1; ++sx, row += 4)
          for (int c = 0; c < 3; ++c) sum[c] += row[c] * 257u;  // the 16-bit value of the channel
      }
      std::uint64_t n = static_cast<std::uint64_t>(x1 - x0) * (y1 - y0);
      std::uint8_t* o = &out.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      // The mean is taken at 16 bits and its high byte kept: 10 and 11 average to 2698, which
      // gives 10.
      for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>((sum[c] / n) >> 8);
      o[3] = 255;
    }
  }
  return out;
}

namespace {

// mgr must stay the first member: onError gets a pointer to it and casts that back to the whole
// Fail.
struct Fail {
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
};

void onError(j_common_ptr cinfo) {
  auto* f = reinterpret_cast<Fail*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, f->message);
  std::longjmp(f->jump, 1);
}

}  // namespace

std::string JPEG(const images::Image& p) {
  jpeg_compress_struct cinfo{};
  Fail fail;
  cinfo.err = jpeg_std_error(&fail.mgr);
  fail.mgr.error_exit = onError;
  // Warnings are dropped here; libjpeg's default would print them to stderr.
  fail.mgr.output_message = [](j_common_ptr) {};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Allocated before setjmp, so the jump back skips no destructor.
  std::vector<JSAMPLE> row(static_cast<std::size_t>(p.width) * 3);
  if (setjmp(fail.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buf);
    throw errorf("encoding a JPEG: {}", fail.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = static_cast<JDIMENSION>(p.width);
  cinfo.image_height = static_cast<JDIMENSION>(p.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 88, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint8_t* src = &p.pixels[static_cast<std::size_t>(cinfo.next_scanline) * p.width * 4];
    for (int x = 0; x < p.width; ++x)
      for (int c = 0; c < 3; ++c) row[static_cast<std::size_t>(x) * 3 + c] = src[x * 4 + c];
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  // Copied after finishing, which flushes the last bytes and sets the final buffer and size.
  // Destroying the compressor does not release this buffer, hence the free.
  std::string out(reinterpret_cast<const char*>(buf), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buf);
  return out;
}

}  // namespace sv::imaging
