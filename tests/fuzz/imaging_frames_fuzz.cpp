// libFuzzer: an object's frames drawn from arbitrary bytes, at most three of them, reduced.
#include <unistd.h>

#include <fstream>
#include <string>

#include "imaging/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/sv-fuzz-frames-" + std::to_string(::getpid()) + ".dcm";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  sv::imaging::Frames(path, 256, 3, 0, 0);
  return 0;
}
