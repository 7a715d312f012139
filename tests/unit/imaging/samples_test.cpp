/*
 * Checks the made-up pictures and the DICOM files built around them. Whole files from Sample go
 * through dump, which has dcmdump parse them, so their elements are judged by a reader outside
 * this code. The drawing functions chestXray and sector are called directly and probed at chosen
 * pixels, and newUID is checked as text. Drawing must repeat exactly for the same arguments, while
 * UIDs must differ on every call compared here.
 */
#include <cmath>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "imaging/samples.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "unit/imaging/files.hpp"

namespace sv::imaging {
namespace {

// Error output is merged into the text so that a line marked "E:" fails the test even when dcmdump
// exits with 0.
std::string dump(const test::TempDir& dir, const std::string& name, const std::string& file, std::string options = "") {
  std::string path = test::saved(dir, name, file);
  auto r = test::runCommand("dcmdump " + options + " '" + path + "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("E:"), std::string::npos) << r.out;
  return r.out;
}

TEST(Sample, RefusesAKindThatIsNone) {
  try {
    Sample("ct", "Rao^Asha", "P-1", "RAD-1");
    FAIL() << "made a ct sample";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "no sample \"ct\"");
  }
}

TEST(Sample, TwoXraysShareTheirPixelsAndNoUID) {
  test::TempDir dir("sv-imaging");
  std::string a = Sample("xray", "Rao^Asha", "P-101", "RAD-7"), b = Sample("xray", "Rao^Asha", "P-101", "RAD-7");
  const std::size_t pixels = 1024 * 1024 * 2;
  // Guards the next line: with a shorter file the subtraction would wrap around and substr would
  // throw.
  ASSERT_GT(a.size(), pixels);
  // The pixel data ends the file, so the last 2 MB are compared. EXPECT_TRUE keeps a failure from
  // printing them.
  EXPECT_TRUE(a.substr(a.size() - pixels) == b.substr(b.size() - pixels));
  // Limits the dump to the instance, study and series UIDs, hence the three matches expected from
  // each file.
  const std::string uids = "+P 0008,0018 +P 0020,000d +P 0020,000e";
  std::string da = dump(dir, "a.dcm", a, uids), db = dump(dir, "b.dcm", b, uids);
  std::regex uid(R"(\[(2\.25\.[0-9]+)\])");
  std::vector<std::string> ua, ub;
  for (std::sregex_iterator i(da.begin(), da.end(), uid), e; i != e; ++i) ua.push_back((*i)[1]);
  for (std::sregex_iterator i(db.begin(), db.end(), uid), e; i != e; ++i) ub.push_back((*i)[1]);
  ASSERT_EQ(ua.size(), 3u) << da;
  ASSERT_EQ(ub.size(), 3u) << db;
  for (const auto& u : ua)
    for (const auto& v : ub) EXPECT_NE(u, v);
  EXPECT_NE(ua[0], ua[1]);
}

TEST(Sample, SaysWhatItIsInItsElements) {
  test::TempDir dir("sv-imaging");
  struct Case {
    const char* kind;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"xray",
       {"(0008,0060) CS [DX]", "(0028,0008) IS [1]", "(0028,0010) US 1024", "(0028,0101) US 12",
        "(0028,1050) DS [1900]", "(0028,1051) DS [3200]", "(0008,1090) LO [Sample xray]",
        "(0002,0002) UI =DigitalXRayImageStorageForPresentation", "(7fe0,0010) OW"}},
      {"ultrasound",
       {"(0008,0060) CS [US]", "(0028,0008) IS [24]", "(0028,0010) US 420", "(0028,0011) US 560",
        "(0018,1063) DS [40]", "(0008,1090) LO [Sample ultrasound]", "(7fe0,0010) OB"}},
      {"echo", {"(0028,0008) IS [30]", "(0018,1063) DS [33]", "(0008,103e) LO [Sample echo — a beating loop]"}},
  };
  for (const auto& c : cases) {
    // +U8 converts the text to UTF-8 so that the dash in the descriptions matches, and +L prints
    // long values in full, which the image comment needs.
    std::string out = dump(dir, std::string(c.kind) + ".dcm", Sample(c.kind, "Rao^Asha", "P-101", "RAD-7"), "+U8 +L");
    for (std::string want : {"(0008,0080) LO [SORVANTILE-MOCK]",
                             "(0020,4000) LT [MOCK SAMPLE - not a patient image. Made by Sorvantile to try the viewer.]",
                             "(0002,0013) SH [SORVANTILE]",
                             "(0002,0012) UI [2.25.218372058127453190865337291704117419822]",
                             "(0002,0010) UI =LittleEndianExplicit", "(0010,0010) PN [Rao^Asha]",
                             "(0010,0020) LO [P-101]", "(0008,0050) SH [RAD-7]", "(0028,0004) CS [MONOCHROME2]"})
      EXPECT_NE(out.find(want), std::string::npos) << c.kind << ": " << want << "\n" << out;
    for (const auto& want : c.want) EXPECT_NE(out.find(want), std::string::npos) << c.kind << ": " << want << "\n" << out;
  }
}

// Averages the 9 x 9 block around a point, 81 pixels, to even out local variation. The centre must
// lie at least 4 pixels from each edge, as nothing checks the bounds; 4 and 1019 are the extremes
// for 1024.
double mean(const std::vector<std::uint16_t>& px, int columns, int cx, int cy) {
  double sum = 0;
  for (int y = cy - 4; y <= cy + 4; ++y)
    for (int x = cx - 4; x <= cx + 4; ++x) sum += px[static_cast<std::size_t>(y) * columns + x];
  return sum / 81;
}

TEST(ChestXray, DrawsTheThoraxInTwelveBits) {
  auto px = chestXray(1024, 1024);
  EXPECT_EQ(px, chestXray(1024, 1024));
  // Twelve bits hold at most 2^12 - 1 = 4095.
  EXPECT_LE(*std::max_element(px.begin(), px.end()), 4095);
  for (auto [x, y] : {std::pair{4, 4}, {1019, 4}, {4, 1019}, {1019, 1019}}) EXPECT_NEAR(mean(px, 1024, x, y), 300, 40);
  EXPECT_NEAR(mean(px, 1024, 512, 300), 3400, 40);  // the spine, above the heart
  EXPECT_NEAR(mean(px, 1024, 573, 655), 3000, 40);  // the heart
  EXPECT_NEAR(mean(px, 1024, 512 + 200, 900), 2600, 40);  // soft tissue below the lungs
}

TEST(Sector, LeavesAllButTheSectorBlackAndBeatsTheHeart) {
  const int H = 420, W = 560;
  for (bool heart : {false, true}) {
    auto px = sector(H, W, 3, 30, heart);
    int inside = 0;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        // Distance and angle are taken from the sector's tip at (280, 10). The arguments of atan2
        // are x then y, so angle 0 points straight down and the limit of 0.75 applies to both
        // sides.
        double r = std::hypot(x - W / 2.0, y - 10.0), a = std::atan2(x - W / 2.0, y - 10.0);
        bool out = r < 20 || r > H - 20 || std::abs(a) > 0.75;
        if (out) {
          ASSERT_EQ(px[static_cast<std::size_t>(y) * W + x], 0) << x << "," << y;
        } else {
          inside += px[static_cast<std::size_t>(y) * W + x] > 0;
        }
      }
    }
    // The sector covers about 0.75 * (400^2 - 20^2) = 119700 pixels. Black speckle is allowed
    // inside it, so fewer than half need to be lit.
    EXPECT_GT(inside, 50000);
  }
  // The blood pool's reach from the centre along the middle row.
  auto reach = [&](int frame) {
    // Counts the dark pixels to the right of the centre and stops before the first one brighter
    // than 20, the wall around the pool.
    auto px = sector(H, W, frame, 30, true);
    int d = 0;
    while (px[static_cast<std::size_t>(H / 2) * W + W / 2 + d + 1] <= 20) ++d;
    return d;
  };
  // One beat spans the 30 frames. Frames 0 and 15 are half a beat apart and both sit at the middle
  // size; the pool is widest around 7 and 8 and narrowest around 22 and 23.
  for (int f : {0, 15}) {
    EXPECT_GE(reach(f), 69) << f;
    EXPECT_LE(reach(f), 70) << f;
  }
  for (int f : {7, 8}) EXPECT_EQ(reach(f), 87) << f;    // radius nearly 88
  for (int f : {22, 23}) EXPECT_EQ(reach(f), 52) << f;  // just over 52
  EXPECT_EQ(sector(H, W, 4, 30, true), sector(H, W, 4, 30, true));
}

TEST(NewUID, IsANewNumberUnder2To122) {
  std::string a = newUID(), b = newUID();
  EXPECT_NE(a, b);
  for (const auto& u : {a, b}) {
    ASSERT_EQ(u.rfind("2.25.", 0), 0u) << u;
    // The number is too large for a 64-bit integer, so it is compared as text. That matches
    // numeric order only between strings of equal length, hence the separate test for fewer than
    // 37 digits.
    std::string digits = u.substr(5);
    EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), ::isdigit)) << u;
    EXPECT_TRUE(digits == "0" || digits[0] != '0') << u;
    // 2^122 = 5316911983139663491615228241121378304
    EXPECT_TRUE(digits.size() < 37 || (digits.size() == 37 && digits < "5316911983139663491615228241121378304")) << u;
  }
}

}  // namespace
}  // namespace sv::imaging
