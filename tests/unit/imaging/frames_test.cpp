/*
 * Writes DICOM files to a temporary folder, reads them back through Frames and checks the
 * pictures, the summary and the error it returns. Uncompressed files are built in memory from a
 * small description that may contradict its own pixel data, while compressed ones come from
 * command-line tools and are then damaged byte by byte. A failure is expected to carry an error of
 * a known kind and no pictures, and often still the summary of the attributes. The last tests hold
 * the structure walk, tooManyNodes, against Read and Frames, first on files built to exhaust
 * memory and then on an ordinary object in several syntaxes.
 */
#include <zlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "dicomenc/dicomenc.hpp"
#include "imaging/frames.hpp"
#include "imaging/samples.hpp"
#include "imaging/structure.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "unit/imaging/files.hpp"

namespace sv::imaging {
namespace {

using dicomenc::Elem;

// The defaults describe one row of three 16-bit grey pixels, so a case names only what it changes.
// Nothing checks that values holds rows x columns x samples x frames entries; tests rely on that
// to build files that hold less than they declare.
struct Frame {
  int rows = 1, columns = 3, samples = 1, bits = 16, frames = 1;
  std::string photometric = "MONOCHROME2";
  std::vector<std::uint32_t> values;  // every sample of every frame, in order
  std::vector<Elem> extra;
  // A value other than 0 is written as both the rows and the columns, while the pixel data keeps
  // the size of values.
  long long declaredRows = 0;  // rows as the attributes claim, when not the real ones
};

// Turns the description into a complete uncompressed file: first the pixel bytes from values, then
// the attributes from the other fields, then the Part 10 wrapping.
std::string native(const Frame& f) {
  std::string px;
  if (f.bits == 1) {
    // Packed end to end, the first pixel in the lowest bit, frames not padded to a byte.
    px.assign((f.values.size() + 7) / 8, '\0');
    // Sample i goes to byte i / 8 at bit i % 8: sample 9 lands in byte 1, bit 1.
    for (std::size_t i = 0; i < f.values.size(); ++i) px[i / 8] = static_cast<char>(px[i / 8] | (f.values[i] & 1) << (i % 8));
    // DICOM values have an even length: two 3 x 3 frames need 18 bits, so 3 bytes, padded here to
    // 4.
    if (px.size() % 2) px.push_back('\0');
  }
  // One-bit samples are packed already, so the loop then runs over an empty list. Otherwise the
  // low byte goes first, as the little endian syntax named below requires: 300 is written as 44,
  // 1.
  for (auto v : f.bits == 1 ? std::vector<std::uint32_t>{} : f.values) {
    px.push_back(static_cast<char>(v & 0xFF));
    if (f.bits == 16) px.push_back(static_cast<char>(v >> 8));
  }
  // Bits allocated, bits stored and the high bit all follow from bits, so 16 gives 16, 16 and 15,
  // and the samples are declared unsigned.
  std::vector<Elem> ds = {
      Elem(0x00080016, "UI", std::string("1.2.840.10008.5.1.4.1.1.7")), Elem(0x00080018, "UI", std::string("1.2.3")),
      Elem(0x00280002, "US", static_cast<std::uint16_t>(f.samples)),
      Elem(0x00280004, "CS", f.photometric),
      Elem(0x00280008, "IS", std::to_string(f.frames)),
      Elem(0x00280010, "US", static_cast<std::uint16_t>(f.declaredRows ? f.declaredRows : f.rows)),
      Elem(0x00280011, "US", static_cast<std::uint16_t>(f.declaredRows ? f.declaredRows : f.columns)),
      Elem(0x00280100, "US", static_cast<std::uint16_t>(f.bits)),
      Elem(0x00280101, "US", static_cast<std::uint16_t>(f.bits)),
      Elem(0x00280102, "US", static_cast<std::uint16_t>(f.bits - 1)),
      Elem(0x00280103, "US", static_cast<std::uint16_t>(0)),
      Elem(0x7FE00010, f.bits == 16 ? "OW" : "OB", dicomenc::Bytes{px}),
  };
  ds.insert(ds.end(), f.extra.begin(), f.extra.end());
  return dicomenc::Part10("1.2.840.10008.5.1.4.1.1.7", "1.2.3", "1.2.840.10008.1.2.1", dicomenc::Encode(ds, true));
}

using test::saved;

// Takes the first of each pixel's four bytes, so the lists compare red alone and say nothing of
// green, blue or alpha.
std::vector<int> greys(const images::Image& p) {
  std::vector<int> out;
  for (std::size_t i = 0; i < p.pixels.size(); i += 4) out.push_back(p.pixels[i]);
  return out;
}

// A window maps centre - width / 2 to 0 and centre + width / 2 to 255, cutting fractions off. With
// 100/100 the range is 50 to 150, so 100 gives 0.5 x 255 = 127.5, expected as 127. With the
// caller's 150/100 the range starts at 100, so the same pixel becomes 0 and 150 becomes 127.
TEST(Frames, WindowsNativeGreyFrames) {
  test::TempDir dir("sv-frames");
  struct Case {
    const char* name;
    Frame frame;
    double centre, width;
    std::vector<int> want;
  };
  // Window centre and window width, in that order. The cases pass the caller's pair separately,
  // and a caller's width of 0 means these count, whatever centre came with it.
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
  // The arguments after the path are the side to fit (0 keeps the picture's own size), the most
  // frames to draw, and the caller's window centre and width.
  for (const auto& c : cases) {
    Shown s = Frames(saved(dir, "f.dcm", native(c.frame)), 0, 1, c.centre, c.width);
    ASSERT_FALSE(s.error) << c.name << ": " << s.error->message();
    ASSERT_EQ(s.pictures.size(), 1u) << c.name;
    EXPECT_EQ(greys(s.pictures[0]), c.want) << c.name;
  }
}

TEST(Frames, ReadsOneBitFramesThatBeginInsideAByte) {
  // Two 3 x 3 frames: the second begins at the ninth bit.
  test::TempDir dir("sv-frames");
  // Nine bits fill byte 0 and the lowest bit of byte 1, so the second frame starts at bit 1 of
  // byte 1. A reader that rounded each frame up to whole bytes would start it at byte 2 and get
  // other pixels.
  const std::vector<std::uint32_t> first = {1, 0, 1, 0, 1, 0, 1, 0, 0}, second = {0, 0, 1, 1, 0, 0, 1, 1, 1};
  std::vector<std::uint32_t> both = first;
  both.insert(both.end(), second.begin(), second.end());
  Shown s = Frames(saved(dir, "bits.dcm", native({.rows = 3, .columns = 3, .bits = 1, .frames = 2, .values = both})), 0, 2, 0, 0);
  ASSERT_FALSE(s.error) << s.error->message();
  ASSERT_EQ(s.pictures.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    std::vector<int> want;
    for (auto v : i == 0 ? first : second) want.push_back(v ? 255 : 0);
    EXPECT_EQ(greys(s.pictures[i]), want) << "frame " << i;
  }
}

// One pixel of three 16-bit samples. 300 and 256 must be held at 255; keeping just their low bytes
// would give 44 and 0. The fourth byte is the opaque alpha.
TEST(Frames, ShowsColourSamplesUpTo255) {
  test::TempDir dir("sv-frames");
  Shown s = Frames(saved(dir, "c.dcm", native({.columns = 1, .samples = 3, .photometric = "RGB", .values = {300, 100, 256}})),
                   0, 1, 0, 0);
  ASSERT_FALSE(s.error);
  EXPECT_EQ(s.pictures[0].pixels, (std::vector<std::uint8_t>{255, 100, 255, 255}));
}

TEST(Frames, TakesAtMostTheFramesAskedForAndFailsWhole) {
  test::TempDir dir("sv-frames");
  // Three pixels a frame by default, so 50 frames take 150 values.
  Frame many{.frames = 50, .values = std::vector<std::uint32_t>(150, 9)};
  Shown one = Frames(saved(dir, "m.dcm", native(many)), 0, 1, 0, 0);
  EXPECT_FALSE(one.error);
  EXPECT_EQ(one.pictures.size(), 1u);
  // The summary counts the frames the file declares, not the ones drawn.
  EXPECT_EQ(one.info.Frames, 50);
  EXPECT_EQ(Frames(saved(dir, "m.dcm", native(many)), 0, 50, 0, 0).pictures.size(), 50u);
  // Asking for no frames is an error, not an empty success.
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
  // The drawn tracing ignores the side of 100 and keeps its 1290 x 640, and asking for five frames
  // still gives the single picture there is.
  Shown e = Frames(saved(dir, "e.dcm", sampleECG("Rao^Asha", "P-101", "RAD-7")), 100, 5, 0, 0);
  ASSERT_FALSE(e.error);
  ASSERT_EQ(e.pictures.size(), 1u);
  EXPECT_EQ(e.pictures[0].width, 1290);
  EXPECT_EQ(e.pictures[0].height, 640);
}

// The declared sizes here must not be believed: 65535 x 65535 at 16 bits would be over 8 GB
// against 8192 bytes held, and the length bytes 00 00 00 C0 read little endian as 0xC0000000, 3
// GB. The binary strings are given their length because they contain zero bytes.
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
  // An empty file is told apart from one that cannot be shown: it gets ErrNotDICOM, while 300
  // bytes of text get ErrCannotShow above.
  Shown notDicom = Frames(saved(dir, "empty.dcm", ""), 0, 1, 0, 0);
  ASSERT_TRUE(notDicom.error);
  EXPECT_TRUE(is(*notDicom.error, ErrNotDICOM)) << notDicom.error->message();
}

// Fixtures made by the tools: a baseline JPEG wrapped by img2dcm, and the same image compressed
// by DCMTK's encoders.
class Compressed : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, which therefore has its own folder with in.jpg and
  // jpeg.dcm. A failed assertion here keeps the test body from running, so a missing tool shows up
  // as a failed setup.
  void SetUp() override {
    std::ofstream ppm(dir.file("in.ppm"), std::ios::binary);
    ppm << "P6\n40 24\n255\n";
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 40; ++x) ppm << static_cast<char>(x * 6) << static_cast<char>(y * 10) << static_cast<char>(128);
    // The stream is buffered: cjpeg could read a short file if it were not closed first.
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
  // The PNM output is a text header followed by the pixels, so the last 40 x 24 x 3 = 2880 bytes
  // are the picture whatever the header's length.
  std::string rgb = r.out.substr(r.out.size() - 40 * 24 * 3);
  for (std::size_t p = 0; p < 40 * 24; ++p)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(s.pictures[0].pixels[p * 4 + c], static_cast<std::uint8_t>(rgb[p * 3 + c])) << p;
}

TEST_F(Compressed, RefusesOtherCompressionsButGivesTheSummary) {
  std::string plain = dir.file("plain.dcm");
  // The tools below get uncompressed pixels, so each output has that tool's own compression.
  // Without options dcmcjpeg writes lossless JPEG, not the baseline kind that is drawn.
  ASSERT_EQ(run("dcmdjpeg '" + dir.file("jpeg.dcm") + "' '" + plain + "'"), 0);
  for (std::string tool : {"dcmcjpeg", "dcmcjpls", "dcmcrle", "gdcmconv --j2k"}) {
    // Cuts the tool's options off the file name: gdcmconv --j2k writes gdcmconv.dcm.
    std::string out = dir.file(tool.substr(0, tool.find(' ')) + ".dcm");
    ASSERT_EQ(run(tool + " '" + plain + "' '" + out + "'"), 0) << tool;
    Shown s = Frames(out, 0, 1, 0, 0);
    ASSERT_TRUE(s.error) << tool;
    EXPECT_TRUE(is(*s.error, ErrCannotShow)) << tool;
    EXPECT_EQ(s.info.Rows, 24) << tool;
    EXPECT_FALSE(s.info.TransferSyntax.empty()) << tool;
  }
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A frame split over several fragments is one JPEG stream: each way of finding a frame's
// fragments gives the pictures of the same frames compressed one fragment a frame.
TEST_F(Compressed, JoinsTheFragmentsOfAFrame) {
  Frame three{.rows = 48, .columns = 64, .bits = 8, .frames = 3};
  std::uint32_t noise = 7;  // fine detail, so that each frame compresses to several kilobytes
  // The top byte of a 32-bit generator that wraps around: it fits 8 bits and varies better than
  // the low bits, and the same seed gives the same frames on each run.
  for (int i = 0; i < 3 * 48 * 64; ++i) three.values.push_back((noise = noise * 1103515245 + 12345) >> 24);
  std::string plain = saved(dir, "three.dcm", native(three));
  // +ff writes one fragment a frame and serves as the reference; +fs 1 limits fragments to a
  // kilobyte; -ot leaves the offset table empty, so frames must be found without it.
  ASSERT_EQ(run("dcmcjpeg +eb +ff '" + plain + "' '" + dir.file("whole.dcm") + "'"), 0);
  ASSERT_EQ(run("dcmcjpeg +eb +fs 1 '" + plain + "' '" + dir.file("table.dcm") + "'"), 0);
  ASSERT_EQ(run("dcmcjpeg +eb +fs 1 -ot '" + plain + "' '" + dir.file("scan.dcm") + "'"), 0);
  Shown whole = Frames(dir.file("whole.dcm"), 0, 3, 0, 0);
  ASSERT_FALSE(whole.error) << whole.error->message();
  ASSERT_EQ(whole.pictures.size(), 3u);
  // If the frames looked alike, a reader that mixed up their fragments would still pass.
  ASSERT_NE(whole.pictures[0].pixels, whole.pictures[1].pixels);

  // The offset table made to name a place where no fragment begins is not followed.
  std::string lying = contents(dir.file("table.dcm"));
  // The pixel data header (12 bytes) and the table's item header (8 bytes), whose length 0x0C is
  // three entries of 4 bytes. The entries start at table + 20, so the second is at table + 24.
  auto table = lying.find(std::string("\xE0\x7F\x10\x00OB\0\0\xFF\xFF\xFF\xFF\xFE\xFF\x00\xE0\x0C\0\0\0", 20));
  ASSERT_NE(table, std::string::npos);
  lying[table + 24] = static_cast<char>(lying[table + 24] + 2);  // the second frame's entry
  saved(dir, "lying.dcm", lying);

  // A single frame of several fragments without a table.
  Frame one = three;
  one.frames = 1;
  one.values.resize(48 * 64);
  ASSERT_EQ(run("dcmcjpeg +eb +fs 1 -ot '" + saved(dir, "one.dcm", native(one)) + "' '" + dir.file("single.dcm") + "'"), 0);

  for (std::string name : {"table", "scan", "lying", "single"}) {
    std::string path = dir.file(name + ".dcm");
    int fragments = 0;
    for (std::size_t at = 0; (at = contents(path).find("\xFE\xFF\x00\xE0", at)) != std::string::npos; ++at) ++fragments;
    Shown s = Frames(path, 0, 3, 0, 0);
    ASSERT_FALSE(s.error) << name << ": " << s.error->message();
    const std::size_t frames = name == "single" ? 1 : 3;
    // The offset table is an item too, hence the - 1. Three frames need more than six fragments,
    // which shows that the tool really split them.
    EXPECT_GT(fragments - 1, 2 * static_cast<int>(frames)) << name << ": not split";
    ASSERT_EQ(s.pictures.size(), frames) << name;
    for (std::size_t i = 0; i < frames; ++i) EXPECT_EQ(s.pictures[i].pixels, whole.pictures[i].pixels) << name << " frame " << i;
  }
}

// A stream that ends early is filled with grey by the decoder: it would look whole.
TEST_F(Compressed, RefusesAJPEGStreamThatEndsEarly) {
  std::string bytes = contents(dir.file("jpeg.dcm"));
  auto scan = bytes.find("\xFF\xDA");
  ASSERT_NE(scan, std::string::npos);
  // Writes an end-of-image marker over two bytes of the coded data. The scan header of three
  // components takes 14 bytes, so 40 is past it, and overwriting keeps the fragment's length
  // right.
  bytes[scan + 40] = '\xFF', bytes[scan + 41] = '\xD9';
  Shown s = Frames(saved(dir, "cut.dcm", bytes), 0, 1, 0, 0);
  ASSERT_TRUE(s.error);
  EXPECT_TRUE(is(*s.error, ErrCannotShow));
  EXPECT_EQ(s.info.Rows, 24);
}

TEST_F(Compressed, RefusesAJPEGDeclaringFiftyThousandPixelsASide) {
  std::string bytes = contents(dir.file("jpeg.dcm"));
  auto sof = bytes.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // The frame header: marker, length (2), precision (1), height (2), width (2).
  bytes[sof + 5] = static_cast<char>(50000 >> 8), bytes[sof + 6] = static_cast<char>(50000 & 0xFF);
  // JPEG stores sizes high byte first: 50000 is 0xC350, written as C3 50. The DICOM attributes
  // still give the true size, so the refusal has to come from the stream's own header.
  bytes[sof + 7] = static_cast<char>(50000 >> 8), bytes[sof + 8] = static_cast<char>(50000 & 0xFF);
  Shown s = Frames(saved(dir, "big.dcm", bytes), 0, 1, 0, 0);
  ASSERT_TRUE(s.error);
  EXPECT_TRUE(is(*s.error, ErrCannotShow));
}

// An item tag with a length of 0: 8 bytes, so n items cost the file little and the reader one node
// each.
std::string emptyItems(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += std::string("\xFE\xFF\x00\xE0\0\0\0\0", 8);
  return out;
}

std::string deflated(std::string_view raw) {
  std::string out(compressBound(static_cast<uLong>(raw.size())) + 64, '\0');
  z_stream z{};
  // Negative window bits give a raw deflate stream without the zlib header, which is what the
  // deflated DICOM syntax holds.
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // One call is enough because the buffer is sized for the worst case; total_out then gives the
  // length to keep.
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Files that would make the reader build an element or an item every few bytes, or hold a
// deflated data set far larger than the file: each would take hundreds of megabytes or more.
TEST_F(Compressed, RefusesAStructureTooLargeToHold) {
  const std::string jpeg = contents(dir.file("jpeg.dcm"));
  const std::size_t pixels = jpeg.find(std::string("\xE0\x7F\x10\x00OB", 6));
  // The last sequence delimiter closes the fragments of the pixel data, so what is put before it
  // becomes extra fragments.
  const std::size_t end = jpeg.rfind(std::string("\xFE\xFF\xDD\xE0", 4));
  ASSERT_NE(pixels, std::string::npos);
  const std::string items = emptyItems(MaxNodes + 1000);
  // A private sequence (7FDF,0010) of undefined length, numbered just below the pixel data so that
  // it can stand before it in tag order.
  const std::string sequence = std::string("\xDF\x7F\x10\x00SQ\0\0\xFF\xFF\xFF\xFF", 12) + items +
                               std::string("\xFE\xFF\xDD\xE0\0\0\0\0", 8);
  // The meta group of a deflated object, and a name and the sequence deflated after it.
  const std::string name = dicomenc::Encode(std::vector{Elem(0x00100010, "PN", std::string("Rao^Asha"))}, true);
  const std::string meta = dicomenc::Part10("1.2.840.10008.5.1.4.1.1.7", "1.2.3", "1.2.840.10008.1.2.1.99", "");
  // The same with a stray element of another group first, inside the group's length.
  std::string stray = meta.substr(0, 144) + std::string("\xFF\xFF\xFF\x09UN\0\0\0\0\0\0", 12) + meta.substr(144);
  // The group length's value starts at 140; it grows by the 12 bytes inserted, so the syntax after
  // the stray element still lies inside the group.
  stray[140] = static_cast<char>(stray[140] + 12);
  struct Case {
    const char* name;
    std::string bytes;
    bool readable;  // by Read, which stops at the pixel data
  };
  // Lengths are little endian: 00 00 00 49 declares about 1.2 GB with 100 bytes behind it, while
  // 00 00 10 04 is 0x04100000, exactly the 65 MiB of zeros that follow.
  const Case cases[] = {
      {"empty fragments after the frame", jpeg.substr(0, end) + items + jpeg.substr(end), true},
      {"a sequence of empty items", jpeg.substr(0, pixels) + sequence + jpeg.substr(pixels), false},
      {"the same deflated into a few kilobytes", meta + deflated(name + sequence), false},
      // A deflated data set is read into memory whole: its values must be there and not too many.
      {"a deflated value declared past its end",
       meta + deflated(name + std::string("\x10\x00\x20\x00UN\0\0\x00\x00\x00\x49", 12) + std::string(100, 'x')), false},
      {"the same, its syntax named after a stray element",
       stray + deflated(name + std::string("\x10\x00\x20\x00UN\0\0\x00\x00\x00\x49", 12) + std::string(100, 'x')), false},
      {"65 MiB deflated into kilobytes",
       meta + deflated(name + std::string("\x09\x00\x10\x00OB\0\0\x00\x00\x10\x04", 12) + std::string(65 << 20, '\0')),
       false},
      // What follows a place the walk cannot read is counted as items.
      {"megabytes after a sequence the walk cannot follow",
       jpeg.substr(0, pixels) + sequence.substr(0, 12) + std::string("\x08\x00\x05\x00\0\0\0\0", 8) +
           sequence.substr(12) + jpeg.substr(pixels),
       false},
  };
  for (const auto& c : cases) {
    std::string path = saved(dir, "many.dcm", c.bytes);
    EXPECT_TRUE(tooManyNodes(path, false)) << c.name;
    Shown s = Frames(path, 0, 1, 0, 0);
    ASSERT_TRUE(s.error) << c.name;
    EXPECT_TRUE(is(*s.error, ErrCannotShow)) << c.name << ": " << s.error->message();
    if (c.readable) {
      EXPECT_EQ(Read(path).Rows, 24) << c.name;
    } else {
      // Stays empty if Read does not throw, so the check of the message below fails then too.
      std::string why;
      try {
        Read(path);
      } catch (const Error& e) {
        EXPECT_TRUE(is(e, ErrNotDICOM)) << c.name;
        why = e.message();
      }
      EXPECT_NE(why.find("more than can be read into memory"), std::string::npos) << c.name << ": " << why;
    }
  }
}

// The walk follows every syntax a real object comes in: the ECG sample's nested sequences
// converted by DCMTK, read and drawn as before.
TEST_F(Compressed, WalksObjectsInEverySyntax) {
  std::string ecg = saved(dir, "ecg.dcm", sampleECG("Rao^Asha", "P-101", "RAD-7"));
  // Implicit little endian, explicit little endian, explicit big endian and deflated, in that
  // order.
  for (std::string option : {"+ti", "+te", "+tb", "+td"}) {
    std::string out = dir.file("ecg" + option + ".dcm");
    ASSERT_EQ(run("dcmconv " + option + " '" + ecg + "' '" + out + "'"), 0) << option;
    EXPECT_FALSE(tooManyNodes(out, false)) << option;
    EXPECT_EQ(Read(out).PatientName, "Rao Asha") << option;
    Shown s = Frames(out, 0, 1, 0, 0);
    ASSERT_FALSE(s.error) << option << ": " << s.error->message();
    EXPECT_EQ(s.pictures.size(), 1u) << option;
  }
}

}  // namespace
}  // namespace sv::imaging
