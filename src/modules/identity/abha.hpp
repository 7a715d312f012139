#pragma once
// The national health ID at the desk: checking an Aadhaar number typed at registration.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace sv::service {

inline const ErrorKind ErrNotAadhaar{"that is not an Aadhaar number — it is 12 digits, as on the card; or leave it empty"};

// The Aadhaar number as its 12 digits, or empty when the text holds none (only blanks and
// dashes). Blanks and dashes are dropped; anything else must be 12 digits, the first neither 0
// nor 1, with a valid Verhoeff check digit, else ErrNotAadhaar (400).
std::string normaliseAadhaar(std::string_view text);

}  // namespace sv::service
