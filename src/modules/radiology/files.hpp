#pragma once
// The radiology folder's two file steps that uploads and the machines' intake share.

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/error.hpp"

namespace sv::service {

// Makes the folder and those above it, readable by all (the previews are served from it).
inline void makeFolder(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec) throw wrap(std::system_error(ec), fmt::format("making the folder {}", p.string()));
  std::filesystem::permissions(p, std::filesystem::perms(0755), ec);
}

// Removes a file that is no one's; a file already gone is no failure.
inline void removeQuietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace sv::service
