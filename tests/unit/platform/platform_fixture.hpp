/*
 * Gives each test its own folder tree and a FakeSystem whose environment, working directory and
 * executable path point into it. SetUp clears the tree, fills in the FakeSystem and writes the
 * program to Downloads; TearDown removes the tree. The path helpers derive from root, so they mean
 * something only once SetUp has run.
 */
#pragma once
// A Windows machine in miniature: Program Files, ProgramData, the user's AppData and a Downloads
// folder with the program in it, under one temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "fake_system.hpp"
#include "platform/installer.hpp"

namespace sv::platform::testing {

inline std::string fixture(std::string_view name) {
  return readFile(std::filesystem::path(SV_PLATFORM_FIXTURES) / name);
}

class Machine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs at the same time apart, and the test's name keeps tests
    // within one process apart.
    root = std::filesystem::temp_directory_path() /
           ("sv-platform-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    sys.environment["ProgramFiles"] = (root / "Program Files").string();
    sys.environment["ProgramData"] = (root / "ProgramData").string();
    sys.configDir = (root / "AppData").string();
    sys.cwd = (root / "Downloads").string();
    sys.exe = (root / "Downloads" / "sorvantile.exe").string();
    writeFile(sys.exe, "program, the new version");
    sys.archive = fixture("sumatra.zip");
    // Quiet is not part of the fixture object, so it is reset before and after a test; otherwise a
    // test that turns it on would change the next one.
    setQuiet(false);
  }
  void TearDown() override {
    setQuiet(false);
    std::filesystem::remove_all(root);
  }

  std::filesystem::path programDir() const { return root / "Program Files" / "Sorvantile"; }
  std::filesystem::path dataDir() const { return root / "ProgramData" / "Sorvantile"; }
  std::filesystem::path installedExe() const { return programDir() / "sorvantile.exe"; }

  std::filesystem::path root;
  FakeSystem sys;
};

}  // namespace sv::platform::testing
