/*
 * Byte-wise text helpers: URL escaping, ASCII case changes, case-blind comparison and splitting.
 * They test explicit ASCII ranges and never consult the locale, so the bytes of UTF-8 letters are
 * not taken for letters.
 */
#include "core/text.hpp"

namespace sv {

namespace {

std::string percentEncode(std::string_view s, bool blankAsPlus) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (char c : s) {
    // The shift below needs an unsigned value: byte 0xC3 must give index 12, not a negative one.
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '_' ||
        b == '.' || b == '~') {
      out.push_back(c);
    } else if (b == ' ' && blankAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(Hex[b >> 4]);
      out.push_back(Hex[b & 15]);
    }
  }
  return out;
}

}  // namespace

std::string queryEscape(std::string_view s) { return percentEncode(s, true); }
std::string pathEscape(std::string_view s) { return percentEncode(s, false); }

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x == y) continue;
    // Setting bit 0x20 folds upper onto lower case, but also "@" onto "`", so the folded byte must
    // lie between a and z.
    if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
  }
  return true;
}

std::vector<std::string_view> splitOn(std::string_view s, char separator) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  // A trailing separator yields a last empty piece: "a," gives "a" and "". The pieces are views
  // into s, whose characters must outlive them.
  for (std::size_t from = 0;;) {
    const auto at = s.find(separator, from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

}  // namespace sv
