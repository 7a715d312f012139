#pragma once
// Small text helpers that several layers share.

#include <string>
#include <string_view>
#include <vector>

namespace sv {

// The six ASCII white-space characters (as C's isspace in the "C" locale).
inline constexpr std::string_view AsciiSpace = " \t\n\v\f\r";

// The text without the characters of `space` at either end; empty when nothing else is left.
constexpr std::string_view trimSpace(std::string_view s, std::string_view space = AsciiSpace) noexcept {
  auto b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// The text with the ASCII letters a to z in upper case; every other byte as it is.
std::string asciiUpper(std::string_view s);
// The same with A to Z in lower case.
std::string asciiLower(std::string_view s);

// Whether the texts are the same but for the letter case of ASCII letters (HTTP field names,
// schemes, host names, AE titles, hex digests); every other byte must match exactly.
bool equalFold(std::string_view a, std::string_view b) noexcept;

// The pieces of the text between the separators, empty ones kept; none for an empty text.
std::vector<std::string_view> splitOn(std::string_view s, char separator);

// The text as one component of a URL query, in the form encoding: ASCII letters, digits and
// "-", "_", ".", "~" stay, a blank becomes "+", every other byte "%" and two upper-case hex digits
// (so "&" is "%26" and UTF-8 text goes byte by byte).
std::string queryEscape(std::string_view s);

// The text as one segment of a URL path: as queryEscape, but a blank is "%20" (and "/" "%2F").
std::string pathEscape(std::string_view s);

}  // namespace sv
