#pragma once
// Bytes written as hexadecimal pairs ("08 00 16 00"), for byte tables.

#include <string>
#include <string_view>

namespace sv::test {

inline std::string hex(std::string_view pairs) {
  std::string out;
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < pairs.size();) {
    if (pairs[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(digit(pairs[i]) << 4 | digit(pairs[i + 1])));
    i += 2;
  }
  return out;
}

}  // namespace sv::test
