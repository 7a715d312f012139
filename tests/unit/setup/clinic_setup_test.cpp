// The backup folder's test: made readable by the server's user only, proved writable, and left
// as it was found; a relative folder or one under a file refused with the folder named.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "modules/setup/clinic_setup.hpp"

namespace sv::service {
namespace {

namespace fs = std::filesystem;

struct BackupFolder : ::testing::Test {
  void SetUp() override {
    root = fs::temp_directory_path() / ("sv-writable-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root / "locked", fs::perms::owner_all, ec);
    fs::remove_all(root);
  }
  fs::path root;
};

TEST_F(BackupFolder, MissingFoldersAreMadeForTheServerAlone) {
  const auto dir = root / "a" / "b";
  checkWritable(dir.string());
  for (const auto& made : {root / "a", dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(BackupFolder, ARefusedFolderIsNamed) {
  std::ofstream(root / "file") << "x";
  fs::create_directories(root / "locked");
  fs::permissions(root / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  std::vector<std::string> refused = {"backups", "./backups", (root / "file" / "backups").string()};
  // Root writes into a read-only folder all the same.
  if (::geteuid() != 0) refused.push_back((root / "locked").string());
  for (const auto& folder : refused) {
    try {
      checkWritable(folder);
      ADD_FAILURE() << folder << " was taken";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrBackupFolder)) << e.what();
      EXPECT_EQ(std::string(e.what()), "that folder cannot be written to: " + folder);
    }
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "backups"));
}

}  // namespace
}  // namespace sv::service
