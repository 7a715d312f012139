/*
 * Admits a request from a loopback address outright, and any other only with the PIN on the first
 * line of a file in the data directory.
 */
#include "http/setup_gate.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "core/text.hpp"

namespace sv::http {

namespace {

bool fromThisMachine(const TrustedProxies& proxies, const Request& req) {
  auto ip = IPAddress::parse(clientIP(proxies, req));
  if (!ip) return false;
  if (ip->v4) return ip->bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == loopback;
}

bool firstOwnersPIN(const std::string& pinFile, std::string_view sent) {
  // Read afresh on each call, so a changed PIN counts at once.
  std::ifstream in(pinFile);
  std::string pin;
  if (!in || !std::getline(in, pin)) return false;
  const auto want = trimSpace(pin), got = trimSpace(sent);
  // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes of both; a blank
  // first line in the file matches nothing.
  return !want.empty() && want.size() == got.size() && CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

}  // namespace

SetupGate::SetupGate(const config::Config& config)
    : proxies_(config), pinFile_((std::filesystem::path(config.DataDir) / config::FirstOwnerPINFile).string()) {}

bool SetupGate::admits(const Request& req, const std::optional<std::string>& pin) const {
  if (fromThisMachine(proxies_, req)) return true;
  return pin && !pin->empty() && firstOwnersPIN(pinFile_, *pin);
}

}  // namespace sv::http
