#pragma once
// The hand-made analyser messages in fixtures/, byte for byte (their frames, checksums and MLLP
// bytes included); the fuzzers start from the same files.

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace sv::test {

inline std::string analyserFixture(const std::string& name) {
  std::ifstream in(std::string(SV_ANALYSER_FIXTURES) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("no fixture " + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace sv::test
