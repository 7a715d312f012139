// Secrets and their stored forms: bcrypt through libxcrypt, the PIN and password rules, the one
// form of an e-mail address, and the hash under which a token is stored.
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <semaphore>
#include <thread>

#include "auth/auth.hpp"
#include "core/random.hpp"

namespace sv::auth {

namespace {

// bcrypt is deliberately slow and all CPU. A burst of sign-ins must not take the machine from the
// requests of the desk, so at most half the cores (at least one) compute it at once; the others
// wait here, holding no database connection.
class BcryptSlot {
 public:
  BcryptSlot() { slots().acquire(); }
  ~BcryptSlot() { slots().release(); }
  BcryptSlot(const BcryptSlot&) = delete;
  BcryptSlot& operator=(const BcryptSlot&) = delete;

 private:
  static std::counting_semaphore<>& slots() {
    static std::counting_semaphore<> s(bcryptParallelism());
    return s;
  }
};

bool bcryptPrefix(std::string_view hash) noexcept {
  return hash.size() == 60 && (hash.starts_with("$2b$") || hash.starts_with("$2a$") || hash.starts_with("$2y$"));
}

}  // namespace

int bcryptParallelism() noexcept { return std::max(1, int(std::thread::hardware_concurrency() / 2)); }

std::string bcryptHash(std::string_view secret, int cost) {
  // libxcrypt's bcrypt would silently drop what lies past 72 bytes (and a C string stops at a
  // NUL), so two different secrets could share one hash: refuse them instead.
  if (secret.size() > BcryptMaxBytes) throw Error("bcrypt: password length exceeds 72 bytes");
  if (secret.find('\0') != std::string_view::npos) throw Error("bcrypt: password contains a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt draws them from the system's secure source.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting))
    throw errorf("bcrypt: making a salt: {}", std::strerror(errno));
  auto data = std::make_unique<crypt_data>();
  std::string phrase(secret);
  BcryptSlot slot;
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  if (!out || out[0] == '*') throw errorf("bcrypt: hashing failed: {}", std::strerror(errno));
  return out;
}

bool bcryptMatches(std::string_view hash, std::string_view secret) noexcept {
  if (!bcryptPrefix(hash)) return false;
  // A secret that could never have been hashed whole cannot match.
  if (secret.size() > BcryptMaxBytes || secret.find('\0') != std::string_view::npos) return false;
  auto data = std::unique_ptr<crypt_data>(new (std::nothrow) crypt_data());
  if (!data) return false;
  std::string setting(hash), phrase(secret);
  BcryptSlot slot;
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (!out || std::strlen(out) != hash.size()) return false;
  return CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
}

bool validPIN(std::string_view pin) noexcept {
  if (pin.size() < 4 || pin.size() > 8) return false;
  for (char c : pin)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string HashPIN(std::string_view pin) {
  if (!validPIN(pin)) throw refuse(ErrPINFormat, 400);
  try {
    return bcryptHash(pin);
  } catch (const std::exception& e) {
    throw wrap(e, "hashing PIN");
  }
}

std::string HashPassword(std::string_view password) {
  // Code points, not bytes: ten Devanagari letters are a ten-character password.
  std::size_t chars = 0;
  for (std::int32_t i = 0, n = static_cast<std::int32_t>(password.size()); i < n;) {
    UChar32 c;
    U8_NEXT(password.data(), i, n, c);
    (void)c;
    ++chars;
  }
  if (chars < static_cast<std::size_t>(MinPasswordChars)) throw refuse(ErrPasswordShort, 400);
  try {
    return bcryptHash(password);
  } catch (const std::exception& e) {
    throw wrap(e, "hashing password");
  }
}

std::string NormaliseEmail(std::string_view email) {
  bool ascii = true;
  for (unsigned char c : email)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!email.empty() && space(email.front())) email.remove_prefix(1);
    while (!email.empty() && space(email.back())) email.remove_suffix(1);
    std::string out(email);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(email.data(), static_cast<std::int32_t>(email.size())));
  std::int32_t start = 0, end = u.length();
  while (start < end && u_isUWhiteSpace(u.char32At(start))) start += U16_LENGTH(u.char32At(start));
  while (end > start && u_isUWhiteSpace(u.char32At(end - 1))) end -= U16_LENGTH(u.char32At(end - 1));
  icu::UnicodeString trimmed(u, start, end - start);
  trimmed.toLower(icu::Locale::getRoot());
  std::string out;
  trimmed.toUTF8String(out);
  return out;
}

std::string TokenHash(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw Error("hashing a token: SHA-256 failed");
  return hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace sv::auth
