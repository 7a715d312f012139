/*
 * Builds document numbers from local calendar parts and rewrites stored time texts.
 */
#include "domain/documents.hpp"

#include <fmt/format.h>

namespace sv {

std::string DocumentNumber(std::string_view prefix, Time t) {
  auto p = localParts(t);
  // The division cuts rather than rounds, so 999,999,999 ns gives 999, still three digits.
  return fmt::format("{}-{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}{:03d}", prefix, p.year, p.month, p.day, p.hour, p.minute,
                     p.second, p.nanos / 1'000'000);
}

std::string localStamp(std::string_view text) {
  if (auto t = ParseSQLTime(text)) return RFC3339(*t);
  return std::string(text);
}

}  // namespace sv
