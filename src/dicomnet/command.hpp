#pragma once
// What the store sender and the provider share of command sets: little-endian fields, UID
// padding, and a command set written with its group length (implicit VR little endian).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "dicomenc/dicomenc.hpp"

namespace sv::dicomnet {

inline std::uint16_t le16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(p[0]) | static_cast<std::uint8_t>(p[1]) << 8);
}
inline std::uint32_t le32(const char* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }

// A UID or text without its trailing 0x00 and spaces.
inline std::string trimPadding(std::string_view s) {
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.remove_suffix(1);
  return std::string(s);
}

// The elements preceded by (0000,0000), the length of what follows.
inline std::string commandSet(std::span<const dicomenc::Elem> elems) {
  std::string rest = dicomenc::Encode(elems, false);
  dicomenc::Elem length(0x00000000, "UL", static_cast<std::uint32_t>(rest.size()));
  return dicomenc::Encode(std::span(&length, 1), false) + rest;
}

}  // namespace sv::dicomnet
