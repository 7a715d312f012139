#pragma once
// Sealing the clinic secrets that must sit in the database (the WhatsApp access token): AES-256-GCM
// with a fresh 96-bit nonce per value and the owner of the value (clinic and setting key) as
// associated data, so a sealed value copied to another key or clinic does not open. The key
// never enters the database or a backup: it comes from SORVANTILE_SECRET_KEY, or else from a key
// file made once in the data folder, readable by the server's user only, outside the folders a
// backup packs.

#include <string>
#include <string_view>
#include <optional>

namespace sv::service {

// The key file's name in the data folder.
inline constexpr std::string_view SecretKeyFile = "secret.key";

class Sealer {
 public:
  // From 32 key bytes.
  explicit Sealer(std::string key);
  // From the key text when it is not empty (64 hexadecimal digits), else from the key file in
  // `dataDir`, made with a new random key when it is missing. Throws when the text or the file
  // holds no such key, or the file cannot be made.
  static Sealer FromKey(std::string_view keyText, const std::string& dataDir);

  // "v1:" and the hexadecimal of nonce, cipher text and tag.
  std::string seal(std::string_view plain, std::string_view associated) const;
  // Nothing when the value was sealed under another key, for another owner, or was altered.
  std::optional<std::string> open(std::string_view sealed, std::string_view associated) const;

 private:
  std::string key_;
};

}  // namespace sv::service
