// Comparing program paths and putting the program in place.
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform_fixture.hpp"

namespace sv::platform::testing {
namespace {

namespace fs = std::filesystem;

// An empty path means the place is not known, so it equals nothing, not even another empty path.
// Without that rule, two unknown paths would pass for the same program.
TEST(SamePath, CaseAndRedundantPartsDoNotMatter) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // The whole path is compared, so "sorvantile.exe.old" differs from "sorvantile.exe" although one
  // begins with the other.
  for (auto c : {Case{"/opt/Sorvantile/sorvantile.exe", "/OPT/sorvantile/SORVANTILE.EXE", true},
                 Case{"/opt//Sorvantile/./sorvantile.exe", "/opt/Sorvantile/sorvantile.exe", true},
                 Case{"/opt/Other/../Sorvantile/sorvantile.exe", "/opt/Sorvantile/sorvantile.exe", true},
                 Case{"/opt/Sorvantile/", "/opt/Sorvantile", true},
                 Case{"/opt/Sorvantile/sorvantile.exe", "/opt/Sorvantile/sorvantile.exe.old", false},
                 Case{"/opt/A/sorvantile.exe", "/opt/B/sorvantile.exe", false},
                 Case{"", "/opt/Sorvantile/sorvantile.exe", false},
                 Case{"", "", false}}) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(SamePath(c.a, c.b), c.same);
  }
  // Relative paths are made absolute against the working folder.
  EXPECT_TRUE(SamePath("sorvantile.exe", (fs::current_path() / "sorvantile.exe").string()));
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class PutProgram : public Machine {};

TEST_F(PutProgram, DoesNothingWhenTheRunningProgramIsTheTarget) {
  writeFile(installedExe(), "installed");
  sys.exe = installedExe().string();
  Put(sys, installedExe().string());
  EXPECT_EQ(readFile(installedExe()), "installed");
  // No ".old" file shows that the replacement never began, not merely that the content ended up
  // the same.
  EXPECT_FALSE(fs::exists(installedExe().string() + ".old"));
}

// The source is missing, so the copy fails. The installed program must survive, which means it may
// not be moved aside before the new copy is complete.
TEST_F(PutProgram, AFailedCopyLeavesTheInstalledProgramAlone) {
  writeFile(installedExe(), "installed");
  sys.exe = (root / "Downloads" / "missing.exe").string();
  try {
    Put(sys, installedExe().string());
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("copying the program: ")) << e.what();
  }
  EXPECT_EQ(readFile(installedExe()), "installed");
}

TEST(CopyTree, CopiesEveryFolderAndFileAndRemovesNothing) {
  // The process id keeps two test runs at the same time out of each other's folder, and the
  // removal clears what an interrupted run left.
  auto root = fs::temp_directory_path() / ("sv-copytree-" + std::to_string(::getpid()));
  fs::remove_all(root);
  writeFile(root / "from" / "sorvantile.db", "db");
  writeFile(root / "from" / "a" / "b" / "c.txt", "deep");
  fs::create_directories(root / "from" / "empty");
  writeFile(root / "to" / "sorvantile.db", "old db");
  writeFile(root / "to" / "kept.txt", "kept");
  CopyTree(root / "from", root / "to", "sorvantile.db");
  // A file on both sides takes the source's content, one only in the target stays, and the source
  // keeps its own.
  EXPECT_EQ(readFile(root / "to" / "sorvantile.db"), "db");
  EXPECT_EQ(readFile(root / "to" / "a" / "b" / "c.txt"), "deep");
  EXPECT_TRUE(fs::is_directory(root / "to" / "empty"));
  EXPECT_EQ(readFile(root / "to" / "kept.txt"), "kept");
  EXPECT_EQ(readFile(root / "from" / "sorvantile.db"), "db");
  fs::remove_all(root);
}

}  // namespace
}  // namespace sv::platform::testing
