#pragma once
// The splitting the readers share: views into the text, no allocation, one pass.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace sv::analyser {

// The first N pieces of a line split at `sep`; a piece past them reads as empty, and the text
// beyond the N-th separator is never looked at, however many fields follow.
template <std::size_t N>
class Fields {
 public:
  Fields(std::string_view line, char sep) {
    std::size_t start = 0;
    while (count_ < N) {
      const auto end = line.find(sep, start);
      if (end == std::string_view::npos) {
        at_[count_++] = line.substr(start);
        break;
      }
      at_[count_++] = line.substr(start, end - start);
      start = end + 1;
    }
  }
  std::string_view operator[](std::size_t i) const { return i < count_ ? at_[i] : std::string_view{}; }
  // How many pieces there are, up to N.
  std::size_t size() const { return count_; }

 private:
  std::array<std::string_view, N> at_{};
  std::size_t count_ = 0;
};

// The text without the MLLP bytes (VT, FS): the text itself when it holds none, else a copy in
// `store`.
std::string_view withoutMLLP(std::string_view text, std::string& store);

// Whether s is `upper` in any case (upper holds upper-case letters and other bytes).
constexpr bool sameWord(std::string_view s, std::string_view upper) noexcept {
  if (s.size() != upper.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i] >= 'a' && s[i] <= 'z' ? char(s[i] - 'a' + 'A') : s[i];
    if (c != upper[i]) return false;
  }
  return true;
}

// Calls f with every line of the text split at CR and LF, trimmed of white space when `trim`,
// empty lines left out.
template <typename F>
void eachLine(std::string_view text, bool trim, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (trim) line = trimSpace(line);
    if (!line.empty()) f(line);
    start = end + 1;
  }
}

}  // namespace sv::analyser
