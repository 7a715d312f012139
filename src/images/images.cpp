/*
 * Turns PNG or JPEG bytes into an Image that fits a given side, with its colour multiplied by
 * alpha. decodeWithin reads the header, checks the size, takes a Slot from the process-wide gate
 * and then passes two callbacks to the decoder for the format. `start` comes first with the size,
 * so that the output can be allocated, and `row` follows for each source row from the top down.
 * Library errors leave by longjmp, so pngRows and jpegRows keep their state in their callers,
 * which turn a false result into an exception.
 */
#include "images/images.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

#include <jpeglib.h>
#include <png.h>

#include "core/wait.hpp"

namespace sv::images {

namespace {

// Decodes at once across the program: each holds a few rows, but takes a core while it runs.
constexpr int Slots = 2;
// An interlaced PNG only comes whole, so only a small one is read.
constexpr std::int64_t InterlacedPixels = 4'000'000;
// What a progressive JPEG may keep of its coefficients; past it the file does not decode.
constexpr long JPEGMemory = 64L << 20;
// More scans than any encoder writes: a file of many empty ones would only burn time.
constexpr int JPEGScans = 1000;

// Each byte is widened to unsigned before its shift: p[0] would otherwise be promoted to int, and
// 0x80 or more shifted by 24 does not fit there.
unsigned be32(const unsigned char* p) { return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3]; }
unsigned be16(const unsigned char* p) { return unsigned(p[0]) << 8 | p[1]; }

bool isPNG(std::string_view b) { return b.starts_with("\x89PNG\r\n\x1a\n"); }
bool isJPEG(std::string_view b) { return b.starts_with("\xFF\xD8\xFF"); }

std::optional<Header> pngHeader(std::string_view b) {
  // The 8-byte signature and the chunk's 4-byte length come before the type at offset 12, so width
  // and height lie at 16 and 20 and 24 bytes are enough.
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
  auto* p = reinterpret_cast<const unsigned char*>(b.data());
  // Clamped before the cast so that a declared size of 2^31 or more stays positive as an int;
  // checkSize then refuses it as too large.
  return Header{Format::PNG, int(std::min(be32(p + 16), 0x7fffffffu)), int(std::min(be32(p + 20), 0x7fffffffu))};
}

// The frame header's size: the markers are walked to the first start of frame.
std::optional<Header> jpegHeader(std::string_view b) {
  auto* p = reinterpret_cast<const unsigned char*>(b.data());
  std::size_t at = 2;
  // Four bytes cover the marker and its length, so both reads below stay inside the input; a file
  // cut short before its frame header gives nullopt.
  while (at + 4 <= b.size()) {
    if (p[at] != 0xFF) return std::nullopt;
    const unsigned marker = p[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame before the image data
    const std::size_t len = be16(p + at + 2);
    // C4, C8 and CC lie in the same range as the start-of-frame markers but do not begin a frame,
    // so they are skipped by length like any other segment.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // From `at` come the marker (2 bytes), length (2), precision (1), height (2) and width (2),
      // hence the 9 bytes. The length counts itself but not the marker, hence the 7.
      if (len < 7 || at + 9 > b.size()) return std::nullopt;
      return Header{Format::JPEG, int(be16(p + at + 7)), int(be16(p + at + 5))};
    }
    // A segment at offset 2 with length 16 puts the next marker at 20. Even a length of 0 moves on
    // by two bytes, so the walk ends.
    at += 2 + len;
  }
  return std::nullopt;
}

// `free` is read and changed only with `mu` held; Slot's constructor waits on `cv` for it to rise
// above zero or for its context to end.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int free = Slots;
};

Gate& gate() {
  static Gate g;
  return g;
}

// The decoders hand over straight RGBA rows in order; `Row` receives each.
using Row = std::function<void(int y, const std::uint8_t* rgba)>;
using Start = std::function<void(int width, int height)>;

// ---- PNG ----

struct PNGSource {
  std::string_view bytes;
  std::size_t at = 0;
  char error[200] = {};
};

void pngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<PNGSource*>(png_get_io_ptr(png));
  // `at` grows only by amounts checked here, so the subtraction cannot wrap. png_error does not
  // return, so the copy never runs past the input.
  if (n > s->bytes.size() - s->at) png_error(png, "the file ends early");
  std::memcpy(out, s->bytes.data() + s->at, n);
  s->at += n;
}

void pngFail(png_structp png, png_const_charp message) {
  auto* s = static_cast<PNGSource*>(png_get_io_ptr(png));
  // The message is copied, cut to the buffer if need be, because decodePNG reads it after the jump
  // has left libpng.
  std::snprintf(s->error, sizeof s->error, "%s", message);
  png_longjmp(png, 1);
}

void pngWarn(png_structp, png_const_charp) {}

// Lives in decodePNG's frame, so the libpng structs are freed whether pngRows returns, is jumped
// back into or throws.
struct PNGReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PNGReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Everything libpng may jump out of, in one frame holding nothing to destroy: false and the
// source's error when it did. The rows go to `row` one by one; an interlaced picture is read whole
// into `whole` first.
bool pngRows(const Ctx& ctx, PNGReader& r, const Start& start, const Row& row, std::vector<std::uint8_t>& line,
             std::vector<std::uint8_t>& whole, std::vector<png_bytep>& rows) {
  // Set before the libpng calls below, since pngFail jumps back here from any of them. The vectors
  // are passed in by reference because a jump over their destructors would be undefined.
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_set_user_limits(r.png, MaxSide, MaxSide);
  png_set_chunk_malloc_max(r.png, 8u << 20);
  png_read_info(r.png, r.info);
  const int w = int(png_get_image_width(r.png, r.info)), h = int(png_get_image_height(r.png, r.info));
  // Thrown from this frame and not from inside a libpng callback, so ordinary unwinding reaches
  // PNGReader. It also bounds the pixel count, which the side limits above do not.
  checkSize({Format::PNG, w, h});
  // These steps bring every colour type to 8-bit RGBA: palettes, low-bit greys and transparency
  // chunks are expanded, 16-bit samples cut to 8, grey spread to RGB, and an opaque alpha added
  // where there is none.
  png_set_expand(r.png);
  png_set_strip_16(r.png);
  png_set_gray_to_rgb(r.png);
  png_set_filler(r.png, 0xff, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  // The row size is known only after png_read_update_info has applied the transforms. Checking it
  // here keeps the w * 4 buffers below from being overrun.
  if (png_get_rowbytes(r.png, r.info) != std::size_t(w) * 4) png_error(r.png, "unexpected row layout");
  start(w, h);
  if (passes > 1) {
    // At 4 bytes a pixel the limit keeps `whole` within 16 MB: 2000 × 2000 still passes, 2001 ×
    // 2000 does not.
    if (std::int64_t(w) * h > InterlacedPixels) png_error(r.png, "an interlaced picture this large is not read");
    whole.resize(std::size_t(w) * std::size_t(h) * 4);
    rows.resize(std::size_t(h));
    for (int y = 0; y < h; ++y) rows[std::size_t(y)] = whole.data() + std::size_t(y) * std::size_t(w) * 4;
    png_read_image(r.png, rows.data());
    for (int y = 0; y < h; ++y) row(y, rows[std::size_t(y)]);
    return true;
  }
  line.resize(std::size_t(w) * 4);
  for (int y = 0; y < h; ++y) {
    if (ctx.done()) throw endError(ctx);
    png_read_row(r.png, line.data(), nullptr);
    row(y, line.data());
  }
  return true;
}

void decodePNG(const Ctx& ctx, std::string_view bytes, const Start& start, const Row& row) {
  PNGSource src{bytes};
  PNGReader r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, pngFail, pngWarn);
  if (!r.png) throw Error("the picture cannot be read: out of memory");
  r.info = png_create_info_struct(r.png);
  if (!r.info) throw Error("the picture cannot be read: out of memory");
  // pngFail finds the source through the pointer set here, so this must come before pngRows, where
  // libpng starts to read and may fail.
  png_set_read_fn(r.png, &src, pngRead);
  std::vector<std::uint8_t> line, whole;
  std::vector<png_bytep> rows;
  if (!pngRows(ctx, r, start, row, line, whole, rows))
    throw Error(fmt::format("the picture cannot be read: {}", src.error));
}

// ---- JPEG ----

struct JPEGFail {
  // Must stay the first member: the callbacks get only a pointer to `mgr` and cast it back to the
  // whole JPEGFail.
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
  char error[JMSG_LENGTH_MAX] = {};
  const Ctx* ctx = nullptr;
  bool ended = false;  // the context ended, not the file
};

void jpegFail(j_common_ptr cinfo) {
  auto* f = reinterpret_cast<JPEGFail*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, f->error);
  std::longjmp(f->jump, 1);
}

// Takes the place of libjpeg's own handler, so nothing is printed, and damage that libjpeg only
// warns about does not stop the decoding.
void jpegQuiet(j_common_ptr, int) {}

// Called as the file is read: the scans are counted, and the context's end stops the reading.
void jpegProgress(j_common_ptr cinfo) {
  auto* f = reinterpret_cast<JPEGFail*>(cinfo->err);
  if (f->ctx->done()) {
    // Tells decodeJPEG to throw the context's end; `error` is left empty on this path.
    f->ended = true;
    std::longjmp(f->jump, 1);
  }
  if (cinfo->is_decompressor) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > JPEGScans) {
      std::snprintf(f->error, sizeof f->error, "more than %d scans", JPEGScans);
      std::longjmp(f->jump, 1);
    }
  }
}

// `cinfo` points into `fail` and `progress` of the same object, so a JPEGReader must stay where it
// was made. `made` keeps the destructor from destroying a decompressor whose creation failed.
struct JPEGReader {
  jpeg_decompress_struct cinfo{};
  JPEGFail fail;
  jpeg_progress_mgr progress{};
  bool made = false;
  ~JPEGReader() {
    if (made) jpeg_destroy_decompress(&cinfo);
  }
};

// As pngRows: the one frame libjpeg may jump out of.
bool jpegRows(const Ctx& ctx, JPEGReader& r, std::string_view bytes, const Start& start, const Row& row,
              std::vector<std::uint8_t>& line) {
  if (setjmp(r.fail.jump)) return false;
  jpeg_create_decompress(&r.cinfo);
  r.made = true;
  // Set only after jpeg_create_decompress, which clears the struct apart from its error manager
  // and client data; the same holds for `progress` below.
  r.cinfo.mem->max_memory_to_use = JPEGMemory;
  r.progress.progress_monitor = jpegProgress;
  r.cinfo.progress = &r.progress;
  jpeg_mem_src(&r.cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&r.cinfo, TRUE);
  const int w = int(r.cinfo.image_width), h = int(r.cinfo.image_height);
  checkSize({Format::JPEG, w, h});
  // Chosen after jpeg_read_header, which sets the default, and before jpeg_start_decompress, which
  // fixes the output. This libjpeg-turbo format fills alpha with 255, so JPEG rows match those
  // from pngRows.
  r.cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&r.cinfo);
  if (int(r.cinfo.output_width) != w || int(r.cinfo.output_height) != h || r.cinfo.output_components != 4) {
    std::snprintf(r.fail.error, sizeof r.fail.error, "unexpected output layout");
    return false;
  }
  start(w, h);
  line.resize(std::size_t(w) * 4);
  while (r.cinfo.output_scanline < r.cinfo.output_height) {
    // Covers the time between rows. Inside libjpeg, as when jpeg_start_decompress takes in every
    // scan of a progressive file, jpegProgress watches the context instead.
    if (ctx.done()) throw endError(ctx);
    JSAMPROW out = line.data();
    const int y = int(r.cinfo.output_scanline);
    if (jpeg_read_scanlines(&r.cinfo, &out, 1) != 1) {
      std::snprintf(r.fail.error, sizeof r.fail.error, "the file ends early");
      return false;
    }
    row(y, line.data());
  }
  jpeg_finish_decompress(&r.cinfo);
  return true;
}

void decodeJPEG(const Ctx& ctx, std::string_view bytes, const Start& start, const Row& row) {
  JPEGReader r;
  // jpeg_std_error fills in the defaults, so the overrides follow it. They must be in place before
  // jpegRows, since even creating the decompressor can fail.
  r.cinfo.err = jpeg_std_error(&r.fail.mgr);
  r.fail.mgr.error_exit = jpegFail;
  r.fail.mgr.emit_message = jpegQuiet;
  r.fail.ctx = &ctx;
  std::vector<std::uint8_t> line;
  if (!jpegRows(ctx, r, bytes, start, row, line)) {
    if (r.fail.ended) throw endError(ctx);
    throw Error(fmt::format("the picture cannot be read: {}", r.fail.error));
  }
}

// `a16` is alpha widened to 16 bits (a * 0x101). For c = 200 and alpha 128: 51400 * 32896 / 65535
// = 25800, and >> 8 gives 100. The largest product, 65535 * 65535, still fits 32 bits, and full
// alpha returns c unchanged.
std::uint8_t premultiplied(std::uint8_t c, std::uint32_t a16) {
  return std::uint8_t((std::uint32_t(c) * 0x101u * a16 / 0xffffu) >> 8);
}

}  // namespace

std::optional<Header> readHeader(std::string_view bytes) {
  if (isPNG(bytes)) return pngHeader(bytes);
  if (isJPEG(bytes)) return jpegHeader(bytes);
  return std::nullopt;
}

// decodeWithin calls this on the header before taking a Slot, and the decoders call it again on
// the size their library reports. The product is taken in 64 bits; exactly 40,000,000 pixels still
// passes.
void checkSize(const Header& h) {
  if (h.width <= 0 || h.height <= 0) throw refuse("That picture has no pixels.", 400);
  if (h.width > MaxSide || h.height > MaxSide || std::int64_t(h.width) * h.height > MaxPixels)
    throw refuse(fmt::format("That picture is too large ({} × {} pixels). Use one of at most 40 megapixels and "
                             "20,000 pixels a side.",
                             h.width, h.height),
                 400);
}

RGBA bilinear(const Image& image, double fx, double fy) {
  // The cast cuts toward zero, which is the pixel to the left or above only for coordinates that
  // are not negative: 2.25 gives pixel 2 and weight 0.25 for pixel 3.
  const auto x0 = static_cast<std::int64_t>(fx), y0 = static_cast<std::int64_t>(fy);
  const double tx = fx - double(x0), ty = fy - double(y0);
  auto cx = [&](std::int64_t x) { return int(std::clamp<std::int64_t>(x, 0, image.width - 1)); };
  auto cy = [&](std::int64_t y) { return int(std::clamp<std::int64_t>(y, 0, image.height - 1)); };
  // The 16-bit channels of a pixel with the colour multiplied by alpha.
  struct Wide {
    // Multiplying by alpha before mixing keeps the hidden colour of transparent pixels out of
    // their neighbours; 16 bits keep the precision until the final shift.
    std::uint32_t r, g, b, a;
  };
  auto wideAt = [&](int x, int y) {
    const auto* p = image.pixels.data() + (std::size_t(y) * std::size_t(image.width) + std::size_t(x)) * 4;
    const std::uint32_t a = p[3] * 0x101u;
    auto ch = [&](std::uint8_t c) { return std::uint32_t(c) * 0x101u * a / 0xffffu; };
    return Wide{ch(p[0]), ch(p[1]), ch(p[2]), a};
  };
  const int xa = cx(x0), xb = cx(x0 + 1), ya = cy(y0), yb = cy(y0 + 1);
  const Wide c00 = wideAt(xa, ya), c10 = wideAt(xb, ya), c01 = wideAt(xa, yb), c11 = wideAt(xb, yb);
  auto mix = [&](std::uint32_t a00, std::uint32_t a10, std::uint32_t a01, std::uint32_t a11) {
    // Subtracted as doubles, since an unsigned difference would wrap whenever the right neighbour
    // is the smaller.
    const double top = a00 + (double(a10) - a00) * tx;
    const double bottom = a01 + (double(a11) - a01) * tx;
    const double v = top + (bottom - top) * ty;
    return std::uint8_t(std::uint32_t(v) >> 8);
  };
  return {mix(c00.r, c10.r, c01.r, c11.r), mix(c00.g, c10.g, c01.g, c11.g), mix(c00.b, c10.b, c01.b, c11.b),
          mix(c00.a, c10.a, c01.a, c11.a)};
}

// Waits until a place is free or the context ends. The cancel callback takes the gate's mutex
// before notifying, so it cannot fire unnoticed between a waiter's check of `ready` and its sleep.
Slot::Slot(const Ctx& ctx) {
  auto& g = gate();
  auto wake = ctx.onCancel([&g] {
    std::lock_guard lock(g.mu);
    g.cv.notify_all();
  });
  bool got = false;
  {
    std::unique_lock lock(g.mu);
    auto ready = [&] { return g.free > 0 || ctx.done(); };
    if (auto d = ctx.deadline()) g.cv.wait_until(lock, *d, ready);
    else g.cv.wait(lock, ready);
    // A context that has ended takes no place even if one is free.
    if (g.free > 0 && !ctx.done()) {
      --g.free;
      got = true;
    }
  }
  // Throwing from the constructor means ~Slot does not run, which is right because `free` was not
  // lowered.
  if (!got) throw endError(ctx);
}

Slot::~Slot() {
  auto& g = gate();
  {
    std::lock_guard lock(g.mu);
    ++g.free;
  }
  g.cv.notify_one();
}

Image decodeWithin(const Ctx& ctx, std::string_view bytes, int side) {
  const auto header = readHeader(bytes);
  if (!header) throw Error("the picture cannot be read: it is neither a PNG nor a JPEG");
  checkSize(*header);
  Slot slot(ctx);

  Image out;
  int w = 0, h = 0;
  double s = 1;
  // The two source rows the output row being made samples between: the row before the newest,
  // then the newest (the first row twice until a second comes).
  Image window;
  int next = 0;  // the next output row
  // With 4000 × 2000 and side 1000, s is 0.25 and the output 1000 × 500; a 4000 × 1 strip would
  // get height 0, so it is raised to 1. A scaled picture has s below 1, so s == 1 marks the plain
  // copy.
  auto start = [&](int width, int height) {
    w = width, h = height;
    if (std::max(w, h) > side) {
      s = double(side) / double(std::max(w, h));
      out.width = std::max(1, int(double(w) * s));
      out.height = std::max(1, int(double(h) * s));
      window = Image{w, 2, std::vector<std::uint8_t>(std::size_t(w) * 8)};
    } else {
      out.width = w, out.height = h;
    }
    out.pixels.resize(std::size_t(out.width) * std::size_t(out.height) * 4);
  };
  auto row = [&](int y, const std::uint8_t* rgba) {
    const std::size_t bytesPerRow = std::size_t(w) * 4;
    if (s == 1) {
      auto* o = out.pixels.data() + std::size_t(y) * bytesPerRow;
      for (std::size_t i = 0; i < bytesPerRow; i += 4) {
        const std::uint32_t a = rgba[i + 3] * 0x101u;
        o[i] = premultiplied(rgba[i], a), o[i + 1] = premultiplied(rgba[i + 1], a);
        o[i + 2] = premultiplied(rgba[i + 2], a), o[i + 3] = rgba[i + 3];
      }
      return;
    }
    auto* first = window.pixels.data();
    if (y == 0) std::memcpy(first, rgba, bytesPerRow);
    else std::memcpy(first, first + bytesPerRow, bytesPerRow);
    std::memcpy(first + bytesPerRow, rgba, bytesPerRow);
    // The source row held in the window's first row; subtracting it turns a source coordinate into
    // a window one.
    const int base = std::max(y - 1, 0);
    // Every output row whose lower source row is this one; its upper one is this or the one before.
    for (; next < out.height; ++next) {
      // With s = 0.25, output row 0 samples at 2.0, so it waits for source row 3, when the window
      // holds rows 2 and 3 and the coordinate becomes 0. Positions only grow with `next`, so no
      // output row is passed over. At the bottom the lower row is held to h - 1, and bilinear's
      // clamping repeats it.
      const double fy = (next + 0.5) / s;
      const auto y0 = static_cast<std::int64_t>(fy);
      if (std::min<std::int64_t>(y0 + 1, h - 1) != y) break;
      auto* o = out.pixels.data() + std::size_t(next) * std::size_t(out.width) * 4;
      for (int x = 0; x < out.width; ++x, o += 4) {
        const auto c = bilinear(window, (x + 0.5) / s, fy - double(base));
        o[0] = c.r, o[1] = c.g, o[2] = c.b, o[3] = c.a;
      }
    }
  };
  if (header->format == Format::PNG) decodePNG(ctx, bytes, start, row);
  else decodeJPEG(ctx, bytes, start, row);
  return out;
}

}  // namespace sv::images
