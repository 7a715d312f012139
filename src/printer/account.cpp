/*
 * Decides which folder the browser's profile goes in and which logon token the browser starts
 * with. Unless the server runs as LocalSystem, the token is 0 and only a snap browser gets a
 * folder of its own. Under LocalSystem the token is taken before the folder is made, and the
 * caller closes it through release.
 */
#include "printer/account.hpp"

#include <cstdlib>
#include <filesystem>

#include "core/error.hpp"
#include "platform/files.hpp"
#include "printer/render.hpp"

namespace fs = std::filesystem;

namespace sv::printer {

namespace {

// Makes the folder (and its parents) when missing, readable by its owner only.
void ownFolder(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) throw errorf("making {}: {}", platform::textOf(dir), ec.message());
    // Reached only for a folder just made: one that already exists keeps its permissions.
    fs::permissions(dir, fs::perms::owner_all, ec);
    if (ec) throw errorf("making {}: {}", platform::textOf(dir), ec.message());
  }
}

}  // namespace

std::string profileRoot(const std::string& browser) {
  std::error_code ec;
  auto real = fs::canonical(platform::pathOf(browser), ec);
  // Both spellings count, because canonical follows links: /snap/bin/chromium can resolve to a
  // program outside /snap.
  bool snap = browser.starts_with("/snap/") || (!ec && platform::textOf(real).starts_with("/snap/"));
  if (!snap) return {};
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  auto root = fs::path(home) / "snap" / "chromium" / "common";
  try {
    ownFolder(root);
  } catch (const Error&) {
    return {};  // the system's temporary folder is the fallback
  }
  return platform::textOf(root);
}

Account browserAccount(const std::string& browser, Logon& os) {
  if (!os.localSystem()) return {profileRoot(browser), 0, [] {}};
  std::uintptr_t token;
  try {
    token = os.localService();
  } catch (const Error& e) {
    throw wrap(e, "signing on as Local Service to make the page");
  }
  auto root = platform::pathOf(os.env("SystemRoot")) / "ServiceProfiles" / "LocalService" / "AppData" / "Local" / "Temp";
  try {
    ownFolder(root);
  } catch (const Error&) {
    // No Account is returned on this path, so nobody else could close the token.
    os.closeToken(token);
    throw;
  }
  return {platform::textOf(root), token, [&os, token] { os.closeToken(token); }};
}

}  // namespace sv::printer
