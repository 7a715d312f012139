#pragma once
// The splitting the readers share: views into the text, no allocation, one pass.

#include <cstddef>
#include <cstring>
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
    // A plain loop: fields are short, and a library call per field costs more than the scan.
    const char* p = line.data();
    const char* const end = p + line.size();
    const char* start = p;
    while (count_ < N) {
      while (p < end && *p != sep) ++p;
      begin_[count_] = start;
      size_[count_++] = static_cast<std::size_t>(p - start);
      if (p == end) break;
      start = ++p;
    }
  }
  std::string_view operator[](std::size_t i) const {
    return i < count_ ? std::string_view(begin_[i], size_[i]) : std::string_view{};
  }
  // How many pieces there are, up to N.
  std::size_t size() const { return count_; }

 private:
  // Plain arrays, left unset past count_ and never read there: a line's split costs no clearing.
  const char* begin_[N];
  std::size_t size_[N];
  std::size_t count_ = 0;
};

// Whether c is one of the six ASCII white-space characters (core's AsciiSpace), without a call.
constexpr bool isSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// trimSpace for the readers' hot paths: the same white space, tested inline.
constexpr std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// What unwrap gives, as far as its lines go (line breaks at either end may go too): a view into
// the text when the MLLP bytes (VT, FS) stand only at its ends, else a copy in `store`.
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

// Calls f with every line of the text split at CR and LF, trimmed of white space when `trimmed`,
// empty lines left out.
template <typename F>
void eachLine(std::string_view text, bool trimmed, F&& f) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    auto rest = static_cast<std::size_t>(end - p);
    const char* lineEnd = static_cast<const char*>(std::memchr(p, '\r', rest));
    if (lineEnd) rest = static_cast<std::size_t>(lineEnd - p);
    if (const char* lf = static_cast<const char*>(std::memchr(p, '\n', rest))) lineEnd = lf;
    if (!lineEnd) lineEnd = end;
    std::string_view line(p, static_cast<std::size_t>(lineEnd - p));
    if (trimmed) line = trim(line);
    if (!line.empty()) f(line);
    p = lineEnd + 1;
  }
}

}  // namespace sv::analyser
