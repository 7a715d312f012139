/*
 * Encrypts short secrets into printable text and opens them again, and finds or makes the key for
 * it. FromKey takes the key from its text or from the key file, and both ways pass through keyOf,
 * so a Sealer starts out with exactly 32 bytes. seal and open are mirror images: the layout of
 * nonce, cipher text and tag that one writes is cut apart by the same size constants in the other,
 * so a change to either must be made in both.
 */
#include "modules/desk/sealing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <openssl/evp.h>

#include "core/error.hpp"
#include "core/random.hpp"
#include "core/text.hpp"

namespace sv::service {

namespace {

constexpr std::size_t KeyBytes = 32, NonceBytes = 12, TagBytes = 16;
constexpr std::string_view Version = "v1:";

// Reads pairs of digits in either case: "4F" is 4 * 16 + 15 = 79. An odd length or a foreign
// character gives nothing, while empty text gives an empty string, so callers check the size
// themselves.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string keyOf(std::string_view text, std::string_view source) {
  auto key = unhex(trimSpace(text));
  if (!key || key->size() != KeyBytes) throw errorf("{} does not hold a 256-bit key as 64 hexadecimal digits", source);
  return *key;
}

// The key file's text, made with a new key when there is none. Written beside its place and
// linked into it, so the file is whole or absent and a key once there is never replaced.
std::string keyFileText(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link at this path an error other than ENOENT, so it is reported
  // and no key is made in its place.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    // O_EXCL insists on a new file, so the leftover of an interrupted run has to be unlinked
    // first.
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) throw errorf("making {}: {}", path, std::strerror(errno));
    std::string text = hex(randomBytes(KeyBytes)) + "\n";
    // The rights are set before the key is written, and fsync comes before the link, so the name
    // appears only after the content was flushed.
    bool ok = ::fchmod(out, 0600) == 0 && ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(out) == 0;
    int err = errno;
    ok = ::close(out) == 0 && ok;
    // EEXIST is no failure: another process linked its key first, and the open below reads that
    // one instead of ours.
    if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
      err = errno;
      ok = false;
    }
    ::unlink(tmp.c_str());
    if (!ok) throw errorf("making {}: {}", path, std::strerror(err));
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) throw errorf("reading {}: {}", path, std::strerror(errno));
  struct stat st {};
  // A file copied or restored with wider rights is held to the server's user again.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077)) ::fchmod(fd, 0600);
  std::string text;
  char buf[256];
  // Reading stops once 4096 bytes are held, so a wrong file of great size is not loaded whole;
  // keyOf then refuses it.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 4096;) text.append(buf, n);
  ::close(fd);
  return text;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Sealer::Sealer(std::string key) : key_(std::move(key)) {
  if (key_.size() != KeyBytes) throw Error("a sealing key is 32 bytes long");
}

// Blank text counts as not given. Text that is given but malformed throws and does not fall back
// to the key file, which would seal under a different key unnoticed.
Sealer Sealer::FromKey(std::string_view keyText, const std::string& dataDir) {
  if (!trimSpace(keyText).empty()) return Sealer(keyOf(keyText, "SORVANTILE_SECRET_KEY"));
  auto path = (std::filesystem::path(dataDir) / SecretKeyFile).string();
  return Sealer(keyOf(keyFileText(path), path));
}

std::string Sealer::seal(std::string_view plain, std::string_view associated) const {
  std::string nonce = randomBytes(NonceBytes);
  // GCM keeps the length of the text, so the buffer is the cipher text with the tag straight after
  // it. Ten plain bytes make 12 + 10 + 16 = 38 bytes, stored as "v1:" and 76 digits.
  std::string out(plain.size() + TagBytes, '\0');
  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, end = 0;
  // A null output pointer feeds the associated data: it is covered by the tag but not stored, so
  // open must be given the same text.
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), bytes(nonce)) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &n, bytes(associated), static_cast<int>(associated.size())) == 1 &&
            EVP_EncryptUpdate(c.get(), bytes(out), &n, bytes(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), bytes(out) + n, &end) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, TagBytes, bytes(out) + plain.size()) == 1;
  if (!ok) throw Error("sealing a secret failed");
  return std::string(Version) + hex(nonce + out);
}

std::optional<std::string> Sealer::open(std::string_view sealed, std::string_view associated) const {
  if (!sealed.starts_with(Version)) return std::nullopt;
  auto raw = unhex(sealed.substr(Version.size()));
  // Shorter than nonce and tag together cannot be a sealed value, and the subtraction for the
  // cipher length below would wrap round. Exactly 28 bytes is an empty secret.
  if (!raw || raw->size() < NonceBytes + TagBytes) return std::nullopt;
  std::string_view all(*raw);
  auto nonce = all.substr(0, NonceBytes);
  auto cipher = all.substr(NonceBytes, all.size() - NonceBytes - TagBytes);
  std::string tag(all.substr(all.size() - TagBytes));
  std::string out(cipher.size(), '\0');
  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, end = 0;
  // The tag is set before the final call, which is where it is compared. Until that succeeds the
  // text in `out` is unproven, so a failure returns nothing of it.
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &n, bytes(associated), static_cast<int>(associated.size())) == 1 &&
            EVP_DecryptUpdate(c.get(), bytes(out), &n, bytes(cipher), static_cast<int>(cipher.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, TagBytes, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.get(), bytes(out) + n, &end) == 1;
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace sv::service
