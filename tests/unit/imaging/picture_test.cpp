/*
 * Checks that shrink fits a picture of four bytes a pixel inside a size limit by averaging, and
 * that JPEG writes a file the separate decoder djpeg can open.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "imaging/picture.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace sv::imaging {
namespace {

images::Image filled(int w, int h, std::uint8_t v) {
  images::Image p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, v)};
  return p;
}

TEST(Shrink, ReducesToTheLimitNeverToNothing) {
  struct Case {
    int w, h, limit, wantW, wantH;
  };
  // 1000 x 3 at limit 10 scales to 10 x 0.03, so the height is held at 1. Limit 0 means no limit,
  // and smaller pictures are not enlarged.
  for (auto c : std::vector<Case>{{2000, 1000, 1024, 1024, 512}, {1000, 3, 10, 10, 1}, {800, 600, 1024, 800, 600},
                                  {2000, 1000, 0, 2000, 1000}, {5, 7, 7, 5, 7}}) {
    auto out = shrink(filled(c.w, c.h, 9), c.limit);
    EXPECT_EQ(out.width, c.wantW) << c.w << "x" << c.h << " at " << c.limit;
    EXPECT_EQ(out.height, c.wantH) << c.w << "x" << c.h << " at " << c.limit;
    ASSERT_EQ(out.pixels.size(), static_cast<std::size_t>(out.width) * out.height * 4);
  }
  // Each output pixel averages its box: a 4 x 2 picture of two halves becomes 2 x 1.
  images::Image p = filled(4, 2, 0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      std::uint8_t v = x < 2 ? (x + y == 0 ? 200 : 100) : 51;
      for (int c = 0; c < 3; ++c) p.pixels[(static_cast<std::size_t>(y) * 4 + x) * 4 + c] = v;
      p.pixels[(static_cast<std::size_t>(y) * 4 + x) * 4 + 3] = 0;
    }
  // The left box gives (200 + 3 * 100) / 4 = 125; alpha goes in as 0 and comes out opaque.
  auto out = shrink(p, 2);
  ASSERT_EQ(out.width, 2);
  ASSERT_EQ(out.height, 1);
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{125, 125, 125, 255, 51, 51, 51, 255}));
}

TEST(JPEG, IsReadByDjpegAtThePicturesSize) {
  test::TempDir dir("sv-imaging");
  images::Image p = filled(301, 17, 0);
  for (std::size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = static_cast<std::uint8_t>(i * 7);
  std::string path = dir.file("p.jpg");
  // The unnamed stream closes at the end of this statement, so the file is complete before djpeg
  // opens it.
  std::ofstream(path, std::ios::binary) << JPEG(p);
  auto r = test::runCommand("djpeg -pnm '" + path + "' | head -c 15");
  EXPECT_EQ(r.out.substr(0, 12), "P6\n301 17\n25");
  EXPECT_THROW(JPEG(images::Image{}), Error);
}

}  // namespace
}  // namespace sv::imaging
