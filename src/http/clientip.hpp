#pragma once
// The client's address, for audit rows, sign-in attempts and the rate limiters.
//
// X-Forwarded-For is believed only from a trusted proxy, and then read from the right: each
// proxy appends the address it received the request from, so the rightmost entry that is not
// one of our own proxies is the first hop we did not write ourselves. Entries further left are
// whatever the client chose to send; taking the first one would let any client pick its own
// address and escape every per-address limit and lock-out.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "http/message.hpp"

namespace sv::http {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is held as its IPv4
// address, so that a dual-stack listener's peers match IPv4 ranges and key the same buckets.
struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  bool v4 = false;

  // A bare address ("192.0.2.7", "2001:db8::1"); an IPv6 zone ("%eth0") is dropped. Nothing for
  // anything else (ports, brackets, host names, blanks).
  static std::optional<IPAddress> parse(std::string_view text);
  // The canonical text: dotted IPv4, compressed lower-case IPv6.
  std::string text() const;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// The proxies whose X-Forwarded-For is believed, parsed once from Config::TrustedProxies.
class TrustedProxies {
 public:
  // Trusts nobody: every request's client is its peer.
  TrustedProxies() = default;
  // Addresses ("10.0.0.1") or CIDR ranges ("10.0.0.0/8", "fc00::/7"). An entry that is neither
  // throws an sv::Error naming it, which stops the start.
  explicit TrustedProxies(const std::vector<std::string>& entries);
  explicit TrustedProxies(const config::Config& config) : TrustedProxies(config.TrustedProxies) {}

  bool contains(const IPAddress& address) const noexcept;

 private:
  struct Range {
    IPAddress network;
    int prefix;
  };
  std::vector<Range> ranges_;
};

// The client's address as text. When the peer is a trusted proxy: the rightmost entry of
// X-Forwarded-For (all its header lines, comma-separated) that is not itself trusted; the
// leftmost entry when all are; at a malformed entry the walk stops and the last good address to
// its right (or the peer) is the client. Otherwise the peer's own address. Addresses come back
// in canonical form; a peer that is not an address at all comes back as sent.
std::string clientIP(const TrustedProxies& proxies, const Request& req);

}  // namespace sv::http
