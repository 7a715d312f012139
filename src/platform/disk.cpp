/*
 * Asks the operating system for a volume's figures; ok is set last, so a failed call returns the
 * zeroed defaults.
 */
#include "platform/disk.hpp"

#include <string>

#ifdef _WIN32
#include <windows.h>

#include "platform/files.hpp"
#else
#include <sys/statvfs.h>
#endif

namespace sv::platform {

DiskSpace diskSpace(std::string_view path) {
  DiskSpace out;
#ifdef _WIN32
  ULARGE_INTEGER available, total;
  if (!GetDiskFreeSpaceExW(pathOf(path).c_str(), &available, &total, nullptr)) return out;
  out.total = total.QuadPart;
  out.free = available.QuadPart;
#else
  struct statvfs st;
  if (::statvfs(std::string(path).c_str(), &st) != 0) return out;
  // Blocks are counted in units of f_frsize; widening first avoids overflow where these fields
  // have 32 bits.
  out.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  out.free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
#endif
  out.ok = true;
  return out;
}

}  // namespace sv::platform
