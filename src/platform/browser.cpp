/*
 * Searches the usual install folders for a browser and gives its path as text, reading variables
 * only through `env`.
 */
#include "platform/browser.hpp"

#include <filesystem>

#include "platform/files.hpp"

namespace sv::platform {

std::optional<std::string> findBrowser(const std::function<std::string(std::string_view)>& env) {
  if (auto named = env("SORVANTILE_BROWSER"); !named.empty()) return named;
  for (auto var : {"ProgramFiles(x86)", "ProgramFiles", "LocalAppData"}) {
    auto base = env(var);
    if (base.empty()) continue;
    for (auto rel : {"Microsoft\\Edge\\Application\\msedge.exe", "Google\\Chrome\\Application\\chrome.exe"}) {
      auto p = pathOf(base) / pathOf(rel);
      // With an error code, a folder that cannot be read counts as no file instead of throwing.
      std::error_code ec;
      if (std::filesystem::is_regular_file(p, ec)) return textOf(p);
    }
  }
  return std::nullopt;
}

}  // namespace sv::platform
