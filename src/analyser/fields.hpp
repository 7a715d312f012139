#pragma once
// The splitting the readers share: views into the text, no allocation, one pass.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace sv::analyser {

// Word-at-a-time scanning: eight bytes tested at once, each byte found as the top bit of its own
// byte in a mask, the lowest set bit for the first byte in the text.
inline constexpr std::uint64_t Ones = 0x0101010101010101, Low7 = 0x7F7F7F7F7F7F7F7F;

// The eight, four or two bytes at p (all readable), the byte at p lowest.
inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}
inline std::uint64_t load4(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  return w;
}
inline std::uint64_t load2(const char* p) {
  std::uint16_t w;
  std::memcpy(&w, p, 2);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap16(w);
  return w;
}
// The n < 8 bytes at p in the same order, the bytes past them zero: two loads that overlap in the
// middle, where both hold the same bytes, cover any n without a loop.
inline std::uint64_t loadTail(const char* p, std::size_t n) {
  if (n >= 4) return load4(p) | load4(p + n - 4) << (8 * (n - 4));
  if (n >= 2) return load2(p) | load2(p + n - 2) << (8 * (n - 2));
  return n ? static_cast<unsigned char>(*p) : 0;
}
// The top bit of each zero byte of w; exact, since no carry crosses from one byte to the next.
constexpr std::uint64_t zeroBytes(std::uint64_t w) { return ~(((w & Low7) + Low7) | w | Low7); }
constexpr std::uint64_t bytesEqual(std::uint64_t w, char c) {
  return zeroBytes(w ^ (Ones * static_cast<unsigned char>(c)));
}
// Bytes below 0x20: the control characters.
constexpr std::uint64_t controlBytes(std::uint64_t w) { return zeroBytes(w & (Ones * 0xE0)); }
// Where in the word the byte of the lowest set bit of m stands.
constexpr std::size_t firstByte(std::uint64_t m) { return static_cast<std::size_t>(std::countr_zero(m)) >> 3; }

// The first N pieces of a line split at `sep`; a piece past them reads as empty, and the text
// beyond the N-th separator is never looked at, however many fields follow.
template <std::size_t N>
class Fields {
 public:
  Fields(std::string_view line, char sep) {
    const char* p = line.data();
    const char* const end = p + line.size();
    const char* start = p;
    for (;;) {
      const auto left = static_cast<std::size_t>(end - p);
      auto m = left >= 8 ? bytesEqual(load8(p), sep)
                         : bytesEqual(loadTail(p, left), sep) & ((std::uint64_t{1} << (8 * left)) - 1);
      for (; m; m &= m - 1) {
        const char* bar = p + firstByte(m);
        begin_[count_] = start;
        size_[count_] = static_cast<std::size_t>(bar - start);
        if (++count_ == N) return;
        start = bar + 1;
      }
      if (left <= 8) break;
      p += 8;
    }
    begin_[count_] = start;
    size_[count_++] = static_cast<std::size_t>(end - start);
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
// Any byte above the space is settled by one comparison.
constexpr bool isSpace(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' && ((std::uint64_t{1} << u) & (std::uint64_t{1} << ' ' | std::uint64_t{0x1F} << '\t')) != 0;
}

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
