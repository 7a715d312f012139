#pragma once
// Bytes saved as a file of the test's folder, for the readers that take a path.

#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace sv::test {

inline std::string saved(const TempDir& dir, const std::string& name, const std::string& bytes) {
  std::string path = dir.file(name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace sv::test
