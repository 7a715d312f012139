// Finding the browser: the named one as it is, else Edge before Chrome, the 32-bit program folder
// before the others, and only files.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/browser.hpp"

namespace fs = std::filesystem;

namespace sv::platform {
namespace {

TEST(FindBrowser, TheFirstThereInTheOrderOfFoldersAndBrowsers) {
  auto root = fs::temp_directory_path() / ("sv-browser-" + std::to_string(::getpid()));
  fs::remove_all(root);
  std::map<std::string, std::string, std::less<>> vars{{"ProgramFiles(x86)", (root / "x86").string()},
                                                       {"ProgramFiles", (root / "pf").string()},
                                                       {"LocalAppData", (root / "local").string()}};
  auto env = [&](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  auto put = [&](const std::string& folder, const std::string& rel) {
    fs::create_directories(root / folder);
    std::ofstream(root / folder / rel) << "program";
    return (root / folder / rel).string();
  };
  const std::string edge = "Microsoft\\Edge\\Application\\msedge.exe";
  const std::string chrome = "Google\\Chrome\\Application\\chrome.exe";

  EXPECT_EQ(findBrowser(env), std::nullopt);
  fs::create_directories(root / "x86" / edge);  // a folder of that name is no browser
  auto local_chrome = put("local", chrome);
  EXPECT_EQ(findBrowser(env), local_chrome);
  auto pf_chrome = put("pf", chrome);
  EXPECT_EQ(findBrowser(env), pf_chrome);
  auto pf_edge = put("pf", edge);
  EXPECT_EQ(findBrowser(env), pf_edge);
  auto x86_chrome = put("x86", chrome);
  EXPECT_EQ(findBrowser(env), x86_chrome);
  vars["ProgramFiles(x86)"] = "";
  EXPECT_EQ(findBrowser(env), pf_edge);
  vars["SORVANTILE_BROWSER"] = "/nowhere/chromium";  // named, it is not looked at
  EXPECT_EQ(findBrowser(env), "/nowhere/chromium");
  fs::remove_all(root);
}

}  // namespace
}  // namespace sv::platform
