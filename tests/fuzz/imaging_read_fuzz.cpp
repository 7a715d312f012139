// libFuzzer: a file a machine or a member of staff hands in, summarised without its pixel data.
#include <unistd.h>

#include <fstream>
#include <string>

#include "imaging/read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/sv-fuzz-read-" + std::to_string(::getpid()) + ".dcm";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  try {
    sv::imaging::Read(path);
  } catch (const sv::Error&) {
  }
  return 0;
}
