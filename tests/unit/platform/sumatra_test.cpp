// Putting SumatraPDF beside the program from the archive the program carries.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "platform/sumatra.hpp"
#include "platform_fixture.hpp"

namespace sv::platform::testing {
namespace {

namespace fs = std::filesystem;

// Has to equal, byte for byte, the program that ensureSumatra picks from sumatra.zip: 64 lines of
// 41 bytes, 2624 in all. The tests compare the written file with it, so the fixture and this text
// must change together.
const std::string newest = [] {
  std::string s;
  for (int i = 0; i < 64; ++i) s += "MZ stand-in SumatraPDF program for tests\n";
  return s;
}();

// A view and not a copy: the string must stay alive and unchanged while the span is in use.
std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

class Sumatra : public Machine {
 protected:
  fs::path dir() const { return root / "beside"; }
  fs::path program() const { return dir() / "SumatraPDF.exe"; }
  fs::path licence() const { return dir() / "SumatraPDF-COPYING.txt"; }
  std::string zip = fixture("sumatra.zip");
};

TEST_F(Sumatra, UnpacksTheLastProgramOfTheArchiveWithItsLicence) {
  fs::create_directories(dir());
  ensureSumatra(bytes(zip), dir().string());
  EXPECT_EQ(readFile(program()), newest);
  auto text = readFile(licence());
  EXPECT_TRUE(text.starts_with("SumatraPDF 3.6.1 is free software under the GNU General Public License, version 3; "
                               "its source is published at https://github.com/sumatrapdfreader/sumatrapdf\n\n"))
      << text.substr(0, 200);
  EXPECT_NE(text.find("GNU GENERAL PUBLIC LICENSE"), std::string::npos);
  EXPECT_NE(text.find("END OF TERMS AND CONDITIONS"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir() / "SumatraPDF.exe.new"));
}

TEST_F(Sumatra, KeepsOnlyAProgramWhoseSHA256MatchesTheCarriedOne) {
  struct Case {
    const char* name;
    std::string present;
    bool replaced;
  };
  std::string sameSizeOther = newest;
  // One flipped bit keeps the size and changes the hash, so a comparison by size alone would
  // wrongly keep this program.
  sameSizeOther[100] ^= 1;
  for (auto c : {Case{"the same program", newest, false},
                 Case{"another program of the same size", sameSizeOther, true},
                 Case{"another size", "MZ an older SumatraPDF\n", true},
                 Case{"an empty file", "", true}}) {
    SCOPED_TRACE(c.name);
    // Takes away the licence the previous case may have written, since its presence is what the
    // last check of the loop reads.
    fs::remove_all(dir());
    writeFile(program(), c.present);
    ensureSumatra(bytes(zip), dir().string());
    // Kept or replaced, the program ends up with the same bytes, so this alone cannot tell the two
    // apart; the licence does.
    EXPECT_EQ(readFile(program()), newest);
    // A kept program is left alone, licence and all.
    EXPECT_EQ(fs::exists(licence()), c.replaced);
  }
}

TEST_F(Sumatra, ArchivesThatCannotServeAreReported) {
  struct Case {
    const char* name;
    std::string archive;
    std::string error;
  };
  // The errors are compared as prefixes: after "carries: " in the second case comes the zip
  // reader's own wording, which the test leaves open.
  for (auto c : {Case{"none carried", "", "reading the SumatraPDF Sorvantile carries: this build of Sorvantile carries no SumatraPDF"},
                 Case{"not a zip", "MZ this is not an archive at all, only some bytes", "reading the SumatraPDF Sorvantile carries: "},
                 Case{"no program in it", fixture("sumatra-no-program.zip"), "the SumatraPDF Sorvantile carries has no program in it"}}) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir());
    try {
      ensureSumatra(bytes(c.archive), dir().string());
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
    }
    EXPECT_FALSE(fs::exists(program()));
  }
}

TEST_F(Sumatra, ADamagedProgramInTheArchiveIsNotWritten) {
  // Flip one byte of the newest entry's deflated data: its CRC no longer matches.
  auto damaged = zip;
  // PK\1\2 marks the first central directory record. Searching backwards from there finds the name
  // in the entry's local header, not its second copy in the directory.
  auto at = damaged.rfind("SumatraPDF-3.6.1-64.exe", damaged.find("PK\1\2"));
  ASSERT_NE(at, std::string::npos);
  // The name is 23 bytes long and the data follows it when the local header has no extra field, so
  // this changes the sixth byte of the data.
  damaged[at + 23 + 5] ^= 0x55;
  fs::create_directories(dir());
  EXPECT_ANY_THROW(ensureSumatra(bytes(damaged), dir().string()));
  EXPECT_FALSE(fs::exists(program()));
}

TEST_F(Sumatra, TheBuiltInArchiveIsTheOneTheBuildWasGiven) {
  // Holds only when the build embedded the same sumatra.zip that the fixture folder has.
  auto carried = builtInSumatraArchive();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(carried.data()), carried.size()), zip);
}

}  // namespace
}  // namespace sv::platform::testing
