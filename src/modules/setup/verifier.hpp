#pragma once
// The check that a program update package comes from the maker: an Ed25519 signature under the
// maker's public key, which the build sets (SORVANTILE_UPDATE_KEY) and the program holds as
// standard base64.

#include <string_view>

namespace sv::service {

// The public half of the key pair that signs the program's update packages.
extern const std::string_view UpdateSigningKey;

class UpdateVerifier {
 public:
  // From the public key as standard base64 (trimmed; it must decode to exactly 32 bytes).
  // Throws "the update-signing key could not be loaded: %w".
  explicit UpdateVerifier(std::string_view keyBase64);
  ~UpdateVerifier();
  UpdateVerifier(const UpdateVerifier&) = delete;
  UpdateVerifier& operator=(const UpdateVerifier&) = delete;
  // Plain Ed25519 over the message's bytes: no pre-hashing, no context.
  bool Verify(std::string_view message, std::string_view signature) const;

 private:
  void* key_ = nullptr;  // EVP_PKEY
};

}  // namespace sv::service
