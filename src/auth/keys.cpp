/*
 * Hashes a new key and a key sent later through one function, so the two forms agree.
 */
#include "auth/keys.hpp"

#include "auth/auth.hpp"
#include "core/random.hpp"
#include "core/text.hpp"

namespace sv::auth {

NewKey newKey() {
  auto key = hex(randomBytes(32));
  auto hash = keyHash(key);
  return {std::move(key), std::move(hash)};
}

std::string keyHash(std::string_view key) { return TokenHash(trimSpace(key)); }

}  // namespace sv::auth
