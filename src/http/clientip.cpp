#include "http/clientip.hpp"

#include "core/text.hpp"

namespace sv::http {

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
      entries.push_back(trimSpace(line.substr(from, comma == std::string_view::npos ? comma : comma - from), " \t"));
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
