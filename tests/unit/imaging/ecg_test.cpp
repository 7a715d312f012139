#include <fstream>

#include <gtest/gtest.h>

#include "imaging/ecg.hpp"
#include "imaging/samples.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "unit/imaging/files.hpp"

namespace sv::imaging {
namespace {

TEST(ECGSample, BeatsAtSeventyFiveAMinute) {
  auto s = ecgSamples();
  ASSERT_EQ(s.size(), 60000u);
  auto at = [&](int i, int lead) { return s[static_cast<std::size_t>(i) * 12 + lead]; };
  for (int lead = 0; lead < 12; ++lead) {
    EXPECT_EQ(at(0, lead), 0) << lead;
    EXPECT_EQ(at(400, lead), 0) << lead;
    EXPECT_EQ(at(520, lead), at(120, lead)) << lead;
  }
  EXPECT_EQ(at(120, 1), 439);   // II
  EXPECT_EQ(at(120, 9), 527);   // V4
  EXPECT_EQ(at(120, 3), -351);  // aVR
}

TEST(ECGSample, IsReadByDcmdump) {
  test::TempDir dir("sv-imaging");
  std::string path = test::saved(dir, "ecg.dcm", sampleECG("Rao^Asha", "P-101", "RAD-7"));
  auto r = test::runCommand("dcmdump +U8 +L '" + path + "' 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("E:"), std::string::npos) << r.out;
  for (std::string want :
       {"(003a,0005) US 12", "(003a,0010) UL 5000", "(003a,001a) DS [500]", "# 120000, 1 WaveformData",
        "(0008,0104) LO [Lead V6]", "(0008,0100) SH [5.6.3-9-12]", "(0008,0104) LO [microvolt]",
        "(0002,0002) UI =TwelveLeadECGWaveformStorage", "(0002,0013) SH [SORVANTILE]", "(0008,0060) CS [ECG]",
        "(0008,103e) LO [Sample ECG — 12 leads]",
        "(0020,4000) LT [MOCK SAMPLE - not a patient tracing. Made by Sorvantile to try the viewer.]"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want;
}

images::RGBA px(const images::Image& img, int x, int y) {
  const auto* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

constexpr images::RGBA kTrace{20, 20, 20, 255};

// The rows of column x drawn in the trace colour.
std::vector<int> traced(const images::Image& img, int x) {
  std::vector<int> rows;
  for (int y = 0; y < img.height; ++y)
    if (px(img, x, y) == kTrace) rows.push_back(y);
  return rows;
}

int tracedPixels(const images::Image& img) {
  int n = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) n += px(img, x, y) == kTrace;
  return n;
}

TEST(DrawECG, DrawsThePaper) {
  auto img = drawECG(Waveform{});
  ASSERT_EQ(img.width, 1290);
  ASSERT_EQ(img.height, 640);
  EXPECT_EQ(px(img, 0, 0), (images::RGBA{232, 160, 160, 255}));
  EXPECT_EQ(px(img, 25, 7), (images::RGBA{232, 160, 160, 255}));
  EXPECT_EQ(px(img, 5, 7), (images::RGBA{248, 214, 214, 255}));
  EXPECT_EQ(px(img, 7, 7), (images::RGBA{255, 250, 250, 255}));
  EXPECT_EQ(tracedPixels(img), 0);
}

TEST(DrawECG, DrawsOneChannelAsLeadIOnly) {
  // A flat line at 1 mV: one pixel a column, 50 above the first baseline, 2.5 s of lead I's panel.
  Waveform w{500, {std::vector<double>(5000, 1000)}};
  auto img = drawECG(w);
  EXPECT_EQ(traced(img, 21), std::vector<int>{70});
  EXPECT_EQ(traced(img, 20 + 312), std::vector<int>{70});  // the panel's last column
  EXPECT_TRUE(traced(img, 20 + 313).empty());
  EXPECT_EQ(tracedPixels(img), 313);  // no rhythm strip, no other panel
}

TEST(DrawECG, CutsATraceThatLeavesThePicture) {
  // Lead I jumps to 3 mV (150 px above its baseline of 120: row -30) and back, then 15 mV down.
  std::vector<double> lead(5000, 0);
  for (int i = 100; i < 110; ++i) lead[i] = 3000;
  for (int i = 200; i < 210; ++i) lead[i] = -15000;  // row 870, below the picture
  auto img = drawECG(Waveform{500, {lead}});
  int up = 20 + 25, back = 20 + static_cast<int>(110 / 500.0 * 125);
  EXPECT_EQ(traced(img, up).front(), 0);  // the run up is cut at row 0
  EXPECT_EQ(traced(img, up).back(), 120);
  EXPECT_EQ(traced(img, back), std::vector<int>{120});  // back from above: no run, then the flat line
  int down = 20 + 50;
  EXPECT_EQ(traced(img, down).front(), 120);
  EXPECT_EQ(traced(img, down).back(), 639);  // cut at the bottom row
}

TEST(DrawECG, LaysOutTwelveLeadsAndTheRhythmStrip) {
  Waveform w{500, std::vector<std::vector<double>>(12, std::vector<double>(5000, 0))};
  auto img = drawECG(w);
  // Each column of panels crosses the three rows' baselines and the strip's.
  for (int x0 : {20, 332, 645, 957}) EXPECT_EQ(traced(img, x0 + 10), (std::vector<int>{120, 270, 420, 570})) << x0;
  EXPECT_EQ(traced(img, 20 + 1249), (std::vector<int>{120, 270, 420, 570}));  // 10 s end at one column
  EXPECT_TRUE(traced(img, 20 + 1250).empty());
}

}  // namespace
}  // namespace sv::imaging
