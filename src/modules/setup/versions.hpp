#pragma once
// Program versions compared as three whole numbers: "v2.1" is 2.1.0, "2.0.0-beta" is 2.0.0 (what
// follows the first "-" is left out), "2.0.0.7" is 2.0.0 (the third piece keeps its further dots
// and reads up to them), and a piece that does not begin with a digit is 0.

#include <array>
#include <cstdint>
#include <string_view>

namespace sv::service::version {

std::array<std::int64_t, 3> parts(std::string_view v);

// Whether a is a later version than b; equal versions are not.
bool newer(std::string_view a, std::string_view b);

}  // namespace sv::service::version
