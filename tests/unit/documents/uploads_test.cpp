/*
 * Runs the storing and opening of uploaded reports against a real temporary directory. store()
 * wraps a byte string in a stream and hands it to writeUpload, whose returned path, size and
 * digest are compared with what is on disk or passed on to openUpload. Each test has a root of its
 * own, removed afterwards. The upload folder is not created in SetUp, so the first successful
 * store has to make it.
 */
#include "modules/documents/uploads.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/viewstream.hpp"
#include "support/clinic_db.hpp"
#include "support/in_kolkata.hpp"

namespace sv::service {
namespace {

namespace fs = std::filesystem;
using test::refusal;

// In the clinic's zone: stored names carry the local time.
class UploadsTest : public test::InKolkata {
 protected:
  void SetUp() override {
    InKolkata::SetUp();
    // mkdtemp overwrites the X's in place, so it needs a writable string and not the path's own
    // text.
    std::string tmpl = (fs::temp_directory_path() / "sv-uploads-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    root = tmpl;
    // One level below the root, so a test can place files outside the folder that are still
    // removed with the root.
    folder = root / "lab-reports";
  }
  void TearDown() override {
    // With an error code remove_all reports failure without throwing, so the base's TearDown still
    // runs.
    std::error_code ec;
    fs::remove_all(root, ec);
    InKolkata::TearDown();
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // What the folder holds besides the stored files.
  std::vector<std::string> strays() const {
    // The directory iterator throws if the folder does not exist, so call this only after
    // something has been stored.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
      if (!e.path().filename().string().starts_with("rx-")) out.push_back(e.path().filename().string());
    return out;
  }
  // The default clock is a temporary that lives until the call returns, long enough for
  // writeUpload.
  Stored store(std::string_view prefix, std::string_view name, std::string_view bytes,
               const Clock& clock = SystemClock()) {
    ViewStream body(bytes);
    return writeUpload(folder.string(), prefix, name, body, clock);
  }
  // Writes directly, past the checks of writeUpload, so a test can plant any name and content. The
  // stream is a temporary, closed at the end of its statement, so the bytes are written out before
  // the caller goes on.
  void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  fs::path root, folder;
};

TEST_F(UploadsTest, AFileIsStoredWholeUnderANameOfItsOwnAndNeverReplaced) {
  const auto first = store("rx-visit-5", "prescription-P-1.PDF", "%PDF first");
  const auto second = store("rx-visit-5", "prescription-P-1.pdf", "%PDF second");
  const auto name = fs::path(first.path).filename().string();
  EXPECT_TRUE(name.starts_with("rx-visit-5-")) << name;
  // 14 digits of local date and time plus the four characters of ".pdf". Only the first name is
  // measured, since a second one in the same second gets a longer name.
  EXPECT_EQ(name.size(), std::string("rx-visit-5-").size() + 14 + 4) << name;
  EXPECT_TRUE(name.ends_with(".pdf")) << name;
  EXPECT_NE(first.path, second.path);
  EXPECT_EQ(read(first.path), "%PDF first");
  EXPECT_EQ(read(second.path), "%PDF second");
  EXPECT_EQ(first.size, 10u);
  // sha256("%PDF first")
  EXPECT_EQ(first.sha256.size(), 64u);
  EXPECT_NE(first.sha256, second.sha256);
  EXPECT_TRUE(strays().empty());
}

TEST_F(UploadsTest, WhatIsNotStored) {
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"report.exe", "MZ", "a report must be a PDF or an image: .exe"},
      {"report", "x", "a report must be a PDF or an image: "},
      {"scan.gif", "GIF89a", "a report must be a PDF or an image: .gif"},
      // The dot is in a folder's name, not the file's.
      {"scans.old/report", "x", "a report must be a PDF or an image: "},
      {"report.pdf", "", "that file is empty"},
      {"report.pdf", std::string(UploadLimit + 1, 'x'), "that file is too large — keep reports under 25 MB"},
      // What the name says and what the file holds must agree.
      {"report.pdf", "<html><script>alert(1)</script></html>",
       "a report must be a PDF or an image: the file does not hold what .pdf says"},
      {"scan.png", "%PDF-1.4", "a report must be a PDF or an image: the file does not hold what .png says"},
      {"scan.jpg", "\x89PNG\r\n\x1a\n", "a report must be a PDF or an image: the file does not hold what .jpg says"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { store("rx", c.name, c.bytes); }), c.want) << c.name;
  // is_empty throws on a missing folder, hence the exists test. It also counts hidden files, so a
  // refused upload may not leave a partial one behind.
  EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
}

TEST_F(UploadsTest, TheLimitItselfIsStoredAndItsDigestIsOfTheWholeFile) {
  // Four bytes of "%PDF" plus the filler make exactly UploadLimit, one byte less than the size
  // refused above.
  const std::string bytes = "%PDF" + std::string(UploadLimit - 4, 'x');
  const auto stored = store("order-12", "full.pdf", bytes);
  EXPECT_EQ(stored.size, UploadLimit);
  EXPECT_EQ(fs::file_size(stored.path), UploadLimit);
  // The same bytes under another name must give the same digest, so the name plays no part in it.
  EXPECT_EQ(stored.sha256, store("order-12", "again.pdf", bytes).sha256);
  // sha256("%PDF abc")
  EXPECT_EQ(store("order-12", "abc.pdf", "%PDF abc").sha256,
            "2cc1ee095a0b57a7d4c93923ddb2f27170a9bc9ea9921ecae4e576ce2781fc9c");
  // strays() skips only names beginning with "rx-", so the three order-12 files stored here are
  // all it may find.
  EXPECT_TRUE(strays().size() == 3);
}

TEST_F(UploadsTest, OneSecondHoldsFiveHundredNamesOfAPrefix) {
  const std::string JPEG = "\xFF\xD8\xFF jpeg";
  // 08:14:55 UTC is 13:44:55 in India, the time in the names below. The clock stands still, so
  // every store falls in the same second.
  const test::FakeClock clock("2026-08-08 08:14:55");
  const auto first = store("order-12", "scan.JPG", JPEG, clock);
  EXPECT_EQ(fs::path(first.path).filename().string(), "order-12-20260808134455.jpg");
  EXPECT_EQ(fs::path(store("order-12", "scan.jpg", JPEG, clock).path).filename().string(),
            "order-12-20260808134455-2.jpg");
  // The plain name and "-2" are taken, so these 498 stores bring the prefix to 500 and the next
  // one is refused.
  for (int n = 3; n <= 500; ++n) store("order-12", "scan.jpg", JPEG, clock);
  EXPECT_EQ(refusal([&] { store("order-12", "scan.jpg", JPEG, clock); }),
            "saving the report: too many reports filed at once");
  // Another prefix in the same second has names of its own.
  EXPECT_NO_THROW(store("order-13", "scan.jpg", JPEG, clock));
  std::size_t files = 0;
  // 500 files of order-12 and one of order-13. Names beginning with a dot are not counted; the
  // next loop checks that none of them is a leftover ".upload" file.
  for (const auto& e : fs::directory_iterator(folder)) files += !e.path().filename().string().starts_with(".");
  EXPECT_EQ(files, 501u);
  for (const auto& e : fs::directory_iterator(folder)) EXPECT_FALSE(e.path().filename().string().starts_with(".upload"));
}

TEST_F(UploadsTest, OnlyAFileInsideTheFolderOpens) {
  const auto stored = store("rx-visit-1", "a.pdf", "%PDF inside");
  auto opened = openUpload(folder.string(), stored.path);
  EXPECT_EQ(opened.mime, "application/pdf");
  EXPECT_EQ(opened.size, 11u);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(opened.file), {}), "%PDF inside");
  // A bare file name is looked up inside the folder.
  EXPECT_EQ(openUpload(folder.string(), fs::path(stored.path).filename().string()).size, 11u);
  // The content is not a real JPEG: on opening, the type comes from the extension, whatever its
  // case.
  put(folder / "scan.JPG", "jpeg");
  EXPECT_EQ(openUpload(folder.string(), (folder / "scan.JPG").string()).mime, "image/jpeg");
  put(folder / "scan.png", "png");
  EXPECT_EQ(openUpload(folder.string(), (folder / "scan.png").string()).mime, "image/png");
  // A file placed in the folder by hand is served as a PDF whatever its name says.
  put(folder / "notes.txt", "text");
  EXPECT_EQ(openUpload(folder.string(), (folder / "notes.txt").string()).mime, "application/pdf");

  // A sibling whose name begins with the folder's, a way out through "..", a link planted in the
  // folder that leads out of it, a folder, a missing file and a blank path.
  put(root / "lab-reports2" / "x.pdf", "%PDF outside");
  put(root / "secret.pdf", "%PDF secret");
  fs::create_symlink(root / "secret.pdf", folder / "rx-visit-1-link.pdf");
  fs::create_directories(folder / "sub.pdf");
  // The folder's own path is tried too. The outside files do exist, so a path that leads to one
  // must be refused for where it lies, with the same error as a missing file.
  for (const std::string& path :
       {(root / "lab-reports2" / "x.pdf").string(), (folder / ".." / "lab-reports2" / "x.pdf").string(),
        std::string("../secret.pdf"), (folder / "rx-visit-1-link.pdf").string(), (folder / "sub.pdf").string(),
        (folder / "missing.pdf").string(), std::string("  "), folder.string()}) {
    auto [found, text] = test::thrown([&] { openUpload(folder.string(), path); }, ErrNotFound);
    EXPECT_TRUE(found) << path << ": " << text;
  }
}

}  // namespace
}  // namespace sv::service
