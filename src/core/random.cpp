/*
 * Turns OpenSSL's random bytes into strings, digits and bounded numbers, and converts bytes to and
 * from text. All the random helpers go through randomBytes, which serves small requests from a
 * per-thread buffer and large ones straight from the generator.
 */
#include "core/random.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <atomic>
#include <cstring>

#include "core/error.hpp"

namespace sv {

namespace {

void draw(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, int(n)) != 1)
    throw errorf("the random source failed: {}", ERR_reason_error_string(ERR_get_error()) ?: "unknown error");
}

// Small draws (nonces, tokens, ids: several per request) come from a per-thread buffer that is
// refilled from the generator, sparing one locked call into OpenSSL per draw. Bytes are wiped as
// they are handed out. A forked child starts a new generation, so it never repeats its parent's.
std::atomic<unsigned> forkGeneration{0};

struct Buffered {
  static constexpr std::size_t Size = 512;
  unsigned char bytes[Size];
  std::size_t left = 0;
  unsigned generation = 0;

  Buffered() {
    // The static initialiser registers the fork handler once per process, however many threads
    // build a buffer. Only the child's handler is set, so the parent keeps its generation.
    static const bool registered = [] {
      pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
      return true;
    }();
    (void)registered;
  }
  ~Buffered() { OPENSSL_cleanse(bytes, Size); }

  void take(unsigned char* out, std::size_t n) {
    auto gen = forkGeneration.load(std::memory_order_relaxed);
    // A remainder too short for the request is discarded, not joined to new bytes: with 8 left and
    // 16 asked, 512 are drawn and 496 remain. A changed generation also forces a refill, since the
    // child's buffer is a copy of the parent's. n must not exceed Size.
    if (left < n || generation != gen) {
      draw(bytes, Size);
      left = Size;
      generation = gen;
    }
    unsigned char* from = bytes + (Size - left);
    std::memcpy(out, from, n);
    OPENSSL_cleanse(from, n);
    left -= n;
  }
};

}  // namespace

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // Requests above 128 bytes bypass the buffer, which keeps take within its size; zero bytes draw
  // nothing.
  if (n > Buffered::Size / 4) {
    draw(p, n);
  } else if (n) {
    thread_local Buffered buffered;
    buffered.take(p, n);
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading each byte as unsigned keeps the table index within 0 to 15 for bytes from 0x80 up.
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

std::string base64(std::string_view bytes, bool urlSafe) {
  static constexpr char std64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char url64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* a = urlSafe ? url64 : std64;
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes: "Man" becomes "TWFu".
    std::uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += {a[v >> 18], a[v >> 12 & 63], a[v >> 6 & 63], a[v & 63]};
  }
  // A leftover byte gives two characters and two leftover bytes give three, the missing low bits
  // being zero: "M" becomes "TQ".
  if (bytes.size() - i == 1) {
    std::uint32_t v = b(i) << 16;
    out += {a[v >> 18], a[v >> 12 & 63]};
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out += {a[v >> 18], a[v >> 12 & 63], a[v >> 6 & 63]};
  }
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  // Padding is required, so the unpadded output of base64() is refused unless its input length was
  // a multiple of three. Empty text is refused as well.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off: "TQ==" reports 3
  // and, less 2, leaves the single byte "M".
  if (n < 0 || static_cast<std::size_t>(n) < pad) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string randomBase64URL(std::size_t n) { return base64(randomBytes(n), true); }
std::string randomBase64(std::size_t n) { return base64(randomBytes(n), false); }

std::uint64_t randomBelow(std::uint64_t bound) {
  if (bound == 0) throw Error("randomBelow needs a bound above zero");
  // Accept only draws below the largest multiple of bound, so every result is equally likely.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    std::uint64_t v;
    auto raw = randomBytes(sizeof v);
    std::memcpy(&v, raw.data(), sizeof v);
    // With bound 10 the limit ends in 610, so the six top values, ending in 610 to 615, are drawn
    // again.
    if (v < limit) return v % bound;
  }
}

// The result is text, so leading zeros stay and the length is exactly n.
std::string randomDigits(std::size_t n) {
  std::string out(n, '0');
  for (auto& c : out) c = char('0' + randomBelow(10));
  return out;
}

}  // namespace sv
