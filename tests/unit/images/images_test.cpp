// Pictures read row by row: the header alone decides what is read, the scaled picture is the one
// sampled from the whole, and the gate and the context bound the work.
#include "images/images.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <thread>

#include "core/wait.hpp"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace sv::images {
namespace {

using namespace std::chrono_literals;

void appendTo(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), std::size_t(size));
}

// Straight RGBA that changes in every direction, with some transparency.
Image gradient(int w, int h) {
  Image img{w, h, std::vector<std::uint8_t>(std::size_t(w) * std::size_t(h) * 4)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = img.pixels.data() + (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4;
      p[0] = std::uint8_t(x * 7 + y), p[1] = std::uint8_t(y * 5), p[2] = std::uint8_t(x ^ y), p[3] = std::uint8_t(255 - (x + y) % 200);
    }
  return img;
}

std::string png(const Image& img) {
  std::string out;
  stbi_write_png_to_func(appendTo, &out, img.width, img.height, 4, img.pixels.data(), img.width * 4);
  return out;
}

std::string jpeg(const Image& img) {
  std::string out;
  stbi_write_jpg_to_func(appendTo, &out, img.width, img.height, 4, img.pixels.data(), 90);
  return out;
}

// A PNG header declaring the size, with nothing to decode after it.
std::string declaredPNG(std::uint32_t w, std::uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (auto v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char((v >> shift) & 0xff));
  return s + std::string("\x08\x06\0\0\0\0\0\0\0", 9);
}

// A grey w × h PNG of one shade: a few kilobytes however many pixels it declares.
std::string flatPNG(std::uint32_t w, std::uint32_t h) {
  auto chunk = [](std::string_view kind, const std::string& data) {
    std::string c;
    for (auto v : {std::uint32_t(data.size())})
      for (int shift = 24; shift >= 0; shift -= 8) c.push_back(char((v >> shift) & 0xff));
    std::string body = std::string(kind) + data;
    auto crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
    c += body;
    for (int shift = 24; shift >= 0; shift -= 8) c.push_back(char((crc >> shift) & 0xff));
    return c;
  };
  std::string ihdr;
  for (auto v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(char((v >> shift) & 0xff));
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);
  z_stream z{};
  deflateInit(&z, 9);
  std::string row(w + 1, '\0'), idat;
  char out[1 << 16];
  for (std::uint32_t y = 0; y <= h; ++y) {
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = y < h ? uInt(row.size()) : 0;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      deflate(&z, y < h ? Z_NO_FLUSH : Z_FINISH);
      idat.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

TEST(Images, TheHeaderAloneGivesTheFormatAndSize) {
  auto img = gradient(30, 20);
  auto p = readHeader(png(img)), j = readHeader(jpeg(img));
  ASSERT_TRUE(p && j);
  EXPECT_EQ((std::tuple{p->format, p->width, p->height}), (std::tuple{Format::PNG, 30, 20}));
  EXPECT_EQ((std::tuple{j->format, j->width, j->height}), (std::tuple{Format::JPEG, 30, 20}));
  for (std::string other : {"GIF89a\x10\0\x10\0", "<svg/>", "", "\x89PNG\r\n\x1a\n"})
    EXPECT_FALSE(readHeader(other)) << other;
}

TEST(Images, TheBoundIsFortyMegapixelsAndTwentyThousandASide) {
  struct Case {
    int w, h;
    bool ok;
  } cases[] = {{8000, 5000, true}, {8000, 5001, false}, {20000, 1, true}, {20001, 1, false}, {1, 20001, false},
               {0, 10, false}};
  for (auto c : cases) {
    bool refused = false;
    try {
      checkSize({Format::PNG, c.w, c.h});
    } catch (const Error& e) {
      refused = isRefusal(e);
    }
    EXPECT_EQ(!refused, c.ok) << c.w << " x " << c.h;
  }
  // Refused before a pixel is read: the file has none to read.
  EXPECT_THROW(decodeWithin(Ctx(), declaredPNG(6400, 6400), 512), Error);
}

TEST(Images, AScaledPictureIsTheWholeOneSampled) {
  // Wide, tall, one row, one column: every output row takes its two source rows as they stream by.
  for (auto [w, h] : {std::pair{1000, 37}, {37, 1000}, {1500, 1}, {1, 700}, {513, 513}}) {
    auto src = gradient(w, h);
    auto got = decodeWithin(Ctx(), png(src), 512);
    const double s = 512.0 / double(std::max(w, h));
    ASSERT_EQ(got.width, std::max(1, int(double(w) * s))) << w << "x" << h;
    ASSERT_EQ(got.height, std::max(1, int(double(h) * s))) << w << "x" << h;
    int wrong = 0;
    for (int y = 0; y < got.height; ++y)
      for (int x = 0; x < got.width; ++x) {
        auto want = bilinear(src, (x + 0.5) / s, (y + 0.5) / s);
        auto* p = got.pixels.data() + (std::size_t(y) * std::size_t(got.width) + std::size_t(x)) * 4;
        wrong += RGBA{p[0], p[1], p[2], p[3]} != want;
      }
    EXPECT_EQ(wrong, 0) << w << "x" << h;
  }
  // Within the side: as it is, the colour multiplied by alpha.
  auto small = decodeWithin(Ctx(), png(gradient(40, 30)), 512);
  EXPECT_EQ((std::pair{small.width, small.height}), (std::pair{40, 30}));
  auto big = decodeWithin(Ctx(), jpeg(gradient(900, 600)), 512);
  EXPECT_EQ((std::pair{big.width, big.height}), (std::pair{512, 341}));
}

TEST(Images, DamagedFilesDoNotDecode) {
  auto whole = png(gradient(600, 400));
  for (auto bytes : {whole.substr(0, whole.size() / 2), whole.substr(0, 40), jpeg(gradient(600, 400)).substr(0, 300)})
    EXPECT_THROW(decodeWithin(Ctx(), bytes, 512), Error);
}

TEST(Images, ADecodeStopsAtItsNextRowOnceItsContextEnds) {
  auto bomb = flatPNG(6320, 6320);
  EXPECT_LT(bomb.size(), 64u << 10);
  EXPECT_EQ(decodeWithin(Ctx(), bomb, 512).width, 512);
  // Far less time than reading 40 million pixels takes: the deadline passes while it reads.
  try {
    decodeWithin(Ctx().withTimeout(2ms), bomb, 512);
    ADD_FAILURE() << "read to its end past its deadline";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrDeadlineExceeded)) << e.what();
  }
}

TEST(Images, TheGateAndTheContextBoundTheWork) {
  auto bytes = png(gradient(600, 400));
  {
    const Ctx background;
    Slot a(background), b(background);
    // Both places taken: a third waits only as long as its context allows.
    EXPECT_THROW(
        {
          try {
            decodeWithin(Ctx().withTimeout(50ms), bytes, 512);
          } catch (const Error& e) {
            EXPECT_TRUE(is(e, ErrDeadlineExceeded)) << e.what();
            throw;
          }
        },
        Error);
    auto [ctx, cancel] = Ctx().withCancel();
    std::thread later([cancel = cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    try {
      decodeWithin(ctx, bytes, 512);
      ADD_FAILURE() << "decoded while both places were taken";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrCanceled)) << e.what();
    }
    later.join();
  }
  // A place given back is taken again.
  EXPECT_EQ(decodeWithin(Ctx(), bytes, 512).width, 512);
}

}  // namespace
}  // namespace sv::images
