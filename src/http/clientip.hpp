#pragma once
// The client's address, for audit rows, sign-in attempts and the rate limiters.
//
// X-Forwarded-For is believed only from a trusted proxy, and then read from the right: each
// proxy appends the address it received the request from, so the rightmost entry that is not
// one of our own proxies is the first hop we did not write ourselves. Entries further left are
// whatever the client chose to send; taking the first one would let any client pick its own
// address and escape every per-address limit and lock-out.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "http/message.hpp"
#include "platform/net.hpp"

namespace sv::http {

using platform::IPAddress;

// The proxies whose X-Forwarded-For is believed, parsed once from Config::TrustedProxies; an entry
// that is not an address or a range stops the start. The default trusts nobody: every request's
// client is its peer.
class TrustedProxies : public platform::AddressRanges {
 public:
  TrustedProxies() = default;
  explicit TrustedProxies(const std::vector<std::string>& entries)
      : AddressRanges(entries, "SORVANTILE_TRUSTED_PROXIES") {}
  explicit TrustedProxies(const config::Config& config) : TrustedProxies(config.TrustedProxies) {}
};

// The client's address as text. When the peer is a trusted proxy: the rightmost entry of
// X-Forwarded-For (all its header lines, comma-separated) that is not itself trusted; the
// leftmost entry when all are; at a malformed entry the walk stops and the last good address to
// its right (or the peer) is the client. Otherwise the peer's own address. Addresses come back
// in canonical form; a peer that is not an address at all comes back as sent.
std::string clientIP(const TrustedProxies& proxies, const Request& req);

}  // namespace sv::http
