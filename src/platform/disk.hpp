#pragma once
// The size of the volume that holds a path and the bytes on it free to this program's user.

#include <cstdint>
#include <string_view>

namespace sv::platform {

struct DiskSpace {
  std::uint64_t total = 0;
  std::uint64_t free = 0;  // available to an unprivileged user (quotas and reserved blocks honoured)
  bool ok = false;         // false, with both figures 0, when the volume could not be read
};

DiskSpace diskSpace(std::string_view path);

}  // namespace sv::platform
