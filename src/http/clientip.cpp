#include "http/clientip.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/error.hpp"

namespace sv::http {

namespace {

constexpr std::uint8_t MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view trimSpace(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The address as inet_pton reads it, before an IPv4-mapped one is folded to IPv4.
std::optional<IPAddress> parseRaw(std::string_view text, bool& mapped) {
  mapped = false;
  if (text.empty() || text.size() > 45) return std::nullopt;  // INET6_ADDRSTRLEN - 1
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddress a;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, a.bytes.data()) != 1) return std::nullopt;
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  if (std::memcmp(a.bytes.data(), MappedPrefix, 12) == 0) {
    mapped = true;
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    a.v4 = true;
  }
  return a;
}

bool samePrefix(const IPAddress& a, const IPAddress& b, int prefix) {
  int whole = prefix / 8, rest = prefix % 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), whole) != 0) return false;
  if (rest == 0) return true;
  std::uint8_t mask = std::uint8_t(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

}  // namespace

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
  if (auto pct = text.find('%'); pct != std::string_view::npos && text.find(':') != std::string_view::npos) {
    if (pct + 1 == text.size()) return std::nullopt;
    text = text.substr(0, pct);
  }
  bool mapped;
  return parseRaw(text, mapped);
}

std::string IPAddress::text() const {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

TrustedProxies::TrustedProxies(const std::vector<std::string>& entries) {
  for (auto& entry : entries) {
    auto refuse = [&] {
      return errorf("SORVANTILE_TRUSTED_PROXIES holds {}, which is not an address or an address range",
                    quote(entry));
    };
    std::string_view text = trimSpace(entry);
    std::string_view addr = text, bits;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
      addr = text.substr(0, slash);
      bits = text.substr(slash + 1);
      if (bits.empty()) throw refuse();
    }
    bool mapped;
    auto network = parseRaw(addr, mapped);
    if (!network) throw refuse();
    int width = network->v4 && !mapped ? 32 : 128;
    int prefix = width;
    if (!bits.empty()) {
      auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      if (ec != std::errc() || end != bits.data() + bits.size() || prefix < 0 || prefix > width) throw refuse();
    }
    if (mapped) {
      // "::ffff:10.0.0.0/104" is the IPv4 range 10.0.0.0/8; a shorter prefix reaches beyond
      // the mapped block and means nothing an IPv4 peer could match.
      if (prefix < 96) throw refuse();
      prefix -= 96;
    }
    ranges_.push_back({*network, prefix});
  }
}

bool TrustedProxies::contains(const IPAddress& address) const noexcept {
  for (auto& r : ranges_)
    if (r.network.v4 == address.v4 && samePrefix(r.network, address, r.prefix)) return true;
  return false;
}

std::string clientIP(const TrustedProxies& proxies, const Request& req) {
  auto peerText = req.remoteIP();
  auto peer = IPAddress::parse(peerText);
  if (!peer) return peerText;
  if (!proxies.contains(*peer)) return peer->text();

  // Entries in order over every header line; walked from the right.
  std::vector<std::string_view> entries;
  for (auto line : req.headers.all("X-Forwarded-For"))
    for (std::size_t from = 0;;) {
      auto comma = line.find(',', from);
      entries.push_back(trimSpace(line.substr(from, comma == std::string_view::npos ? comma : comma - from)));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }

  IPAddress client = *peer;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    // Only a bare address is an entry; an IPv6 zone means nothing beyond the proxy's own link.
    if (it->find('%') != std::string_view::npos) break;
    auto hop = IPAddress::parse(*it);
    if (!hop) break;
    client = *hop;
    if (!proxies.contains(client)) break;
  }
  return client.text();
}

}  // namespace sv::http
