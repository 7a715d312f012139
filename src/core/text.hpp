#pragma once
// Small text helpers that several layers share.

#include <string_view>

namespace sv {

// The six ASCII white-space characters (as C's isspace in the "C" locale).
inline constexpr std::string_view AsciiSpace = " \t\n\v\f\r";

// The text without the characters of `space` at either end; empty when nothing else is left.
constexpr std::string_view trimSpace(std::string_view s, std::string_view space = AsciiSpace) noexcept {
  auto b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace sv
