#include "modules/setup/versions.hpp"

#include <limits>

namespace sv::service::version {

std::array<std::int64_t, 3> parts(std::string_view v) {
  v = v.substr(0, v.find('-'));
  if (v.starts_with('v')) v.remove_prefix(1);
  std::array<std::int64_t, 3> out{0, 0, 0};
  for (std::size_t i = 0; i < 3 && !v.empty(); ++i) {
    const auto dot = i < 2 ? v.find('.') : std::string_view::npos;
    const auto piece = v.substr(0, dot);
    std::int64_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') break;
      // A run of digits too long for the number holds at the largest one instead of overflowing.
      constexpr auto Largest = std::numeric_limits<std::int64_t>::max();
      if (n > (Largest - (c - '0')) / 10) {
        n = Largest;
        break;
      }
      n = n * 10 + (c - '0');
    }
    out[i] = n;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

bool newer(std::string_view a, std::string_view b) { return parts(a) > parts(b); }

}  // namespace sv::service::version
