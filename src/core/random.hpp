#pragma once
// Draws from the operating system's cryptographically secure source (OpenSSL's RAND_bytes).
// A failing source throws; nothing falls back to a weaker generator.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sv {


std::string randomBytes(std::size_t n);
// n random bytes in base64 without "=" padding: the URL-safe alphabet for tokens, the standard
// one for script nonces.
std::string randomBase64URL(std::size_t n);
std::string randomBase64(std::size_t n);
// A whole number drawn uniformly from [0, bound), bound > 0, by rejection (no modulo bias).
std::uint64_t randomBelow(std::uint64_t bound);
// n decimal digits, each drawn on its own from 0 to 9 with equal chances.
std::string randomDigits(std::size_t n);

// Base64 without padding, for bytes that are not random (hashes, keys).
std::string base64(std::string_view bytes, bool urlSafe);
// Standard base64 with its padding, strictly: nothing when the text is not such base64.
std::optional<std::string> decodeBase64(std::string_view text);
// Lower-case hexadecimal, two digits a byte.
std::string hex(std::string_view bytes);

}  // namespace sv
