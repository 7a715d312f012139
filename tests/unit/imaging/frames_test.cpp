#include <fstream>

#include <gtest/gtest.h>

#include "dicomenc/dicomenc.hpp"
#include "imaging/frames.hpp"
#include "imaging/samples.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "unit/imaging/files.hpp"

namespace sv::imaging {
namespace {

using dicomenc::Elem;

struct Frame {
  int rows = 1, columns = 3, samples = 1, bits = 16, frames = 1;
  std::string photometric = "MONOCHROME2";
  std::vector<std::uint32_t> values;  // every sample of every frame, in order
  std::vector<Elem> extra;
  long long declaredRows = 0;  // rows as the attributes claim, when not the real ones
};

std::string native(const Frame& f) {
  std::string px;
  for (auto v : f.values) {
    px.push_back(static_cast<char>(v & 0xFF));
    if (f.bits == 16) px.push_back(static_cast<char>(v >> 8));
  }
  std::vector<Elem> ds = {
      Elem(0x00080016, "UI", std::string("1.2.840.10008.5.1.4.1.1.7")), Elem(0x00080018, "UI", std::string("1.2.3")),
      Elem(0x00280002, "US", static_cast<std::uint16_t>(f.samples)),
      Elem(0x00280004, "CS", f.photometric),
      Elem(0x00280008, "IS", std::to_string(f.frames)),
      Elem(0x00280010, "US", static_cast<std::uint16_t>(f.declaredRows ? f.declaredRows : f.rows)),
      Elem(0x00280011, "US", static_cast<std::uint16_t>(f.declaredRows ? f.declaredRows : f.columns)),
      Elem(0x00280100, "US", static_cast<std::uint16_t>(f.bits)),
      Elem(0x00280101, "US", static_cast<std::uint16_t>(f.bits)),
      Elem(0x7FE00010, f.bits == 16 ? "OW" : "OB", dicomenc::Bytes{px}),
  };
  ds.insert(ds.end(), f.extra.begin(), f.extra.end());
  return dicomenc::Part10("1.2.840.10008.5.1.4.1.1.7", "1.2.3", "1.2.840.10008.1.2.1", dicomenc::Encode(ds, true));
}

using test::saved;

std::vector<int> greys(const images::Image& p) {
  std::vector<int> out;
  for (std::size_t i = 0; i < p.pixels.size(); i += 4) out.push_back(p.pixels[i]);
  return out;
}

TEST(Frames, WindowsNativeGreyFrames) {
  test::TempDir dir("sv-frames");
  struct Case {
    const char* name;
    Frame frame;
    double centre, width;
    std::vector<int> want;
  };
  std::vector<Elem> objectWindow = {Elem(0x00281050, "DS", std::string("100")), Elem(0x00281051, "DS", std::string("100"))};
  const std::vector<Case> cases = {
      {"the object's window", {.values = {50, 100, 150}, .extra = objectWindow}, 0, 0, {0, 127, 255}},
      {"the caller's window", {.values = {50, 100, 150}, .extra = objectWindow}, 150, 100, {0, 0, 127}},
      {"a width of 0 falls back", {.values = {50, 100, 150}, .extra = objectWindow}, 300, 0, {0, 127, 255}},
      {"MONOCHROME1 inverted and clamped",
       {.columns = 4, .photometric = "monochrome1", .values = {0, 50, 150, 200}, .extra = objectWindow}, 0, 0,
       {255, 255, 0, 0}},
      {"no window: the frame's own range", {.values = {10, 20, 30}}, 0, 0, {0, 127, 255}},
      {"all equal", {.values = {7, 7, 7}}, 0, 0, {0, 0, 0}},
      {"all equal, MONOCHROME1", {.photometric = "MONOCHROME1", .values = {7, 7, 7}}, 0, 0, {255, 255, 255}},
      {"8 bits", {.bits = 8, .values = {0, 128, 255}}, 0, 0, {0, 128, 255}},
  };
  for (const auto& c : cases) {
    Shown s = Frames(saved(dir, "f.dcm", native(c.frame)), 0, 1, c.centre, c.width);
    ASSERT_FALSE(s.error) << c.name << ": " << s.error->message();
    ASSERT_EQ(s.pictures.size(), 1u) << c.name;
    EXPECT_EQ(greys(s.pictures[0]), c.want) << c.name;
  }
}

TEST(Frames, ShowsColourSamplesUpTo255) {
  test::TempDir dir("sv-frames");
  Shown s = Frames(saved(dir, "c.dcm", native({.columns = 1, .samples = 3, .photometric = "RGB", .values = {300, 100, 256}})),
                   0, 1, 0, 0);
  ASSERT_FALSE(s.error);
  EXPECT_EQ(s.pictures[0].pixels, (std::vector<std::uint8_t>{255, 100, 255, 255}));
}

TEST(Frames, TakesAtMostTheFramesAskedForAndFailsWhole) {
  test::TempDir dir("sv-frames");
  Frame many{.frames = 50, .values = std::vector<std::uint32_t>(150, 9)};
  Shown one = Frames(saved(dir, "m.dcm", native(many)), 0, 1, 0, 0);
  EXPECT_FALSE(one.error);
  EXPECT_EQ(one.pictures.size(), 1u);
  EXPECT_EQ(one.info.Frames, 50);
  EXPECT_EQ(Frames(saved(dir, "m.dcm", native(many)), 0, 50, 0, 0).pictures.size(), 50u);
  EXPECT_TRUE(is(*Frames(saved(dir, "m.dcm", native(many)), 0, 0, 0, 0).error, ErrCannotShow));

  // Five frames declared, two held: the third fails, and nothing is handed back.
  Shown cut = Frames(saved(dir, "cut.dcm", native({.frames = 5, .values = std::vector<std::uint32_t>(6, 9)})), 0, 5, 0, 0);
  ASSERT_TRUE(cut.error);
  EXPECT_TRUE(is(*cut.error, ErrCannotShow));
  EXPECT_TRUE(cut.pictures.empty());
  EXPECT_EQ(cut.info.Frames, 5);
}

TEST(Frames, DrawsTheSamples) {
  test::TempDir dir("sv-frames");
  Shown x = Frames(saved(dir, "x.dcm", Sample("xray", "Rao^Asha", "P-101", "RAD-7")), 512, 1, 0, 0);
  ASSERT_FALSE(x.error);
  ASSERT_EQ(x.pictures.size(), 1u);
  EXPECT_EQ(x.pictures[0].width, 512);
  EXPECT_EQ(x.pictures[0].height, 512);
  EXPECT_NEAR(x.pictures[0].pixels[0], 0, 3);  // 300 under the window 1900/3200
  Shown e = Frames(saved(dir, "e.dcm", sampleECG("Rao^Asha", "P-101", "RAD-7")), 100, 5, 0, 0);
  ASSERT_FALSE(e.error);
  ASSERT_EQ(e.pictures.size(), 1u);
  EXPECT_EQ(e.pictures[0].width, 1290);
  EXPECT_EQ(e.pictures[0].height, 640);
}

TEST(Frames, RefusesWhatItCannotDrawWithoutHarm) {
  test::TempDir dir("sv-frames");
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Elem> none = {Elem(0x00080016, "UI", std::string("1.2.840.10008.5.1.4.1.1.7")),
                            Elem(0x00100010, "PN", std::string("Rao^Asha"))};
  const std::vector<Case> cases = {
      {"no pixel data, no waveform",
       dicomenc::Part10("1.2.840.10008.5.1.4.1.1.7", "1.2.3", "1.2.840.10008.1.2.1", dicomenc::Encode(none, true))},
      {"64 x 64 declaring 65535 x 65535",
       native({.rows = 64, .columns = 64, .values = std::vector<std::uint32_t>(64 * 64, 1), .declaredRows = 65535})},
      {"no rows", native({.rows = 0, .columns = 3, .values = {1, 2, 3}})},
      {"1 KB declaring an element of 3 GB",
       dicomenc::Part10("1.2.840.10008.5.1.4.1.1.7", "1.2.3", "1.2.840.10008.1.2.1", dicomenc::Encode(none, true)) +
           std::string("\x10\x00\x20\x00UN\x00\x00\x00\x00\x00\xC0", 12) + std::string(1000, 'x')},
      {"text, judged by the reader alone", std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    Shown s = Frames(saved(dir, "bad.dcm", c.bytes), 0, 1, 0, 0);
    ASSERT_TRUE(s.error) << c.name;
    EXPECT_TRUE(is(*s.error, ErrCannotShow)) << c.name << ": " << s.error->message();
    EXPECT_TRUE(s.pictures.empty());
  }
  Shown notDicom = Frames(saved(dir, "empty.dcm", ""), 0, 1, 0, 0);
  ASSERT_TRUE(notDicom.error);
  EXPECT_TRUE(is(*notDicom.error, ErrNotDICOM)) << notDicom.error->message();
}

// Fixtures made by the tools: a baseline JPEG wrapped by img2dcm, and the same image compressed
// by DCMTK's encoders.
class Compressed : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream ppm(dir.file("in.ppm"), std::ios::binary);
    ppm << "P6\n40 24\n255\n";
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 40; ++x) ppm << static_cast<char>(x * 6) << static_cast<char>(y * 10) << static_cast<char>(128);
    ppm.close();
    ASSERT_EQ(run("cjpeg -quality 90 '" + dir.file("in.ppm") + "' > '" + dir.file("in.jpg") + "'"), 0);
    ASSERT_EQ(run("img2dcm -q '" + dir.file("in.jpg") + "' '" + dir.file("jpeg.dcm") + "'"), 0);
  }
  int run(const std::string& line) { return test::runCommand(line + " 2>&1").status; }
  test::TempDir dir{"sv-frames"};
};

TEST_F(Compressed, DrawsABaselineJPEGUnchanged) {
  Shown s = Frames(dir.file("jpeg.dcm"), 0, 1, 0, 0);
  ASSERT_FALSE(s.error) << s.error->message();
  ASSERT_EQ(s.pictures.size(), 1u);
  ASSERT_EQ(s.pictures[0].width, 40);
  ASSERT_EQ(s.pictures[0].height, 24);
  auto r = test::runCommand("djpeg -pnm '" + dir.file("in.jpg") + "'");
  std::string rgb = r.out.substr(r.out.size() - 40 * 24 * 3);
  for (std::size_t p = 0; p < 40 * 24; ++p)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(s.pictures[0].pixels[p * 4 + c], static_cast<std::uint8_t>(rgb[p * 3 + c])) << p;
}

TEST_F(Compressed, RefusesOtherCompressionsButGivesTheSummary) {
  std::string plain = dir.file("plain.dcm");
  ASSERT_EQ(run("dcmdjpeg '" + dir.file("jpeg.dcm") + "' '" + plain + "'"), 0);
  for (std::string tool : {"dcmcjpeg", "dcmcjpls", "dcmcrle", "gdcmconv --j2k"}) {
    std::string out = dir.file(tool.substr(0, tool.find(' ')) + ".dcm");
    ASSERT_EQ(run(tool + " '" + plain + "' '" + out + "'"), 0) << tool;
    Shown s = Frames(out, 0, 1, 0, 0);
    ASSERT_TRUE(s.error) << tool;
    EXPECT_TRUE(is(*s.error, ErrCannotShow)) << tool;
    EXPECT_EQ(s.info.Rows, 24) << tool;
    EXPECT_FALSE(s.info.TransferSyntax.empty()) << tool;
  }
}

TEST_F(Compressed, RefusesAJPEGDeclaringFiftyThousandPixelsASide) {
  std::ifstream in(dir.file("jpeg.dcm"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto sof = bytes.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // The frame header: marker, length (2), precision (1), height (2), width (2).
  bytes[sof + 5] = static_cast<char>(50000 >> 8), bytes[sof + 6] = static_cast<char>(50000 & 0xFF);
  bytes[sof + 7] = static_cast<char>(50000 >> 8), bytes[sof + 8] = static_cast<char>(50000 & 0xFF);
  Shown s = Frames(saved(dir, "big.dcm", bytes), 0, 1, 0, 0);
  ASSERT_TRUE(s.error);
  EXPECT_TRUE(is(*s.error, ErrCannotShow));
}

}  // namespace
}  // namespace sv::imaging
