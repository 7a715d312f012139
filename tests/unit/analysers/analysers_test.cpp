/*
 * Runs the histogram file reader against a scratch folder, and checks that lists of integers
 * survive being written as text and read back. The fixture makes the folder before a test and
 * deletes it afterwards; in between, the test fills it through write() and asks for files through
 * read(), which hands the same folder to readHistogram. A single table pairs each name and picture
 * type with whether bytes must come back. The integer checks use literal values and need no
 * folder.
 */
#include "modules/analysers/analysers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace sv::service {
namespace {

namespace fs = std::filesystem;

// Twelve bytes: the eight of the PNG signature and the start of a header chunk. It is no complete
// picture, yet the table expects it to be read, so the leading bytes decide.
const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR";

class HistogramFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("sv-hist-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir / "sub");
    // A folder named like a picture, for the case that a name with the right ending is still no
    // file.
    fs::create_directories(dir / "d.png");
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
  std::optional<std::string> read(std::string_view name, std::string_view mime) {
    return readHistogram(dir.string(), name, mime);
  }
  fs::path dir;
};

TEST_F(HistogramFolder, OnlyAPictureOfItsOwnTypeInTheFolderIsRead) {
  write("wbc.png", PNG);
  write("WBC2.PNG", PNG);
  write("rbc.jpeg", "\xff\xd8\xff\xe0JFIF");
  // The fourth byte differs from the one in rbc.jpeg and both must be read, so only the bytes
  // before it can mark a JPEG.
  write("plt.jpg", "\xff\xd8\xff\xdb");
  write("curve.gif", "GIF89a..");
  write("old.gif", "GIF87a..");
  write("scan.bmp", "BM....");
  write("text.png", "not a picture");
  write("jpeg.png", "\xff\xd8\xff\xe0JFIF");
  write("passwd", "root:x:0:0");
  write("sub/inner.png", PNG);
  // PNG is 12 bytes, so the padding brings the file to exactly MaxHistogramFile, the largest size
  // read; over.png is one byte longer and refused.
  write("exact.png", PNG + std::string(MaxHistogramFile - PNG.size(), 'x'));
  write("over.png", PNG + std::string(MaxHistogramFile - PNG.size() + 1, 'x'));
  // Names are cut to their last element, so sub/inner.png is looked for as inner.png in the top
  // folder, where there is none.
  struct Case {
    std::string_view name, mime;
    bool read;
  } cases[] = {
      {"wbc.png", "image/png", true},         {"WBC2.PNG", "image/png", true},
      {"rbc.jpeg", "image/jpeg", true},       {"plt.jpg", "image/jpeg", true},
      {"curve.gif", "image/gif", true},       {"old.gif", "image/gif", true},
      {"scan.bmp", "image/bmp", true},        {"exact.png", "image/png", true},
      {"../../x/wbc.png", "image/png", true},  // the last element only
      {"C:\\hist\\wbc.png", "image/png", true},
      {"wbc.png", "image/jpeg", false},       {"text.png", "image/png", false},
      {"jpeg.png", "image/png", false},       {"passwd", "image/png", false},
      {"../../etc/passwd", "", false},        {"sub/inner.png", "image/png", false},
      {"d.png", "image/png", false},          {"missing.png", "image/png", false},
      {"over.png", "image/png", false},       {"", "image/png", false},
      {"..", "image/png", false},             {"wbc.png/", "image/png", false},
  };
  for (const auto& c : cases) {
    auto got = read(c.name, c.mime);
    EXPECT_EQ(got.has_value(), c.read) << c.name;
  }
  // The table checks only that something came back; this checks the bytes are whole and unchanged.
  EXPECT_EQ(read("wbc.png", "image/png"), PNG);
  // With no folder set, nothing is read, even for a good name and type.
  EXPECT_EQ(readHistogram("", "wbc.png", "image/png"), std::nullopt);
}

TEST(HistogramCounts, AreWrittenAndReadBack) {
  EXPECT_EQ(joinInts({}), "");
  EXPECT_EQ(joinInts({0, 7, 255}), "0,7,255");
  EXPECT_EQ(splitInts(""), std::vector<std::int64_t>{});
  EXPECT_EQ(splitInts("0,7,255"), (std::vector<std::int64_t>{0, 7, 255}));
  // Pieces are not trimmed; what is not a whole number is dropped.
  EXPECT_EQ(splitInts("1, 2,x,,-4,3.5,9"), (std::vector<std::int64_t>{1, -4, 9}));
}

}  // namespace
}  // namespace sv::service
