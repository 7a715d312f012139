/*
 * Judges addresses from their text alone. relayAddress vets a URL's form and scheme, then hands a
 * numeric host to internalAddress, which parses it to bytes and applies the IPv4 or IPv6 ranges.
 * Since a host name passes here unresolved, the socket callback in relay.cpp calls internalAddress
 * again on the address found for it.
 */
#include "abdm/address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

#include <boost/url/parse.hpp>

namespace sv::abdm {

namespace {

// Takes the four bytes in network order, as inet_pton leaves them. The masks cover whole ranges:
// 172.20.x.x is internal because 20 & 0xf0 is 16, as for 172.16 to 172.31; 100.100.x.x because 100
// & 0xc0 is 64.
bool internalV4(const std::uint8_t* a) {
  return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 100 && (a[1] & 0xc0) == 64);  // carrier-grade NAT space
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

}  // namespace

bool internalAddress(std::string_view ip) {
  std::string text(ip);
  // A URL's IPv6 host comes in brackets, "[::1]", which inet_pton does not take.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::array<std::uint8_t, 16> a{};
  if (inet_pton(AF_INET, text.c_str(), a.data()) == 1) return internalV4(a.data());
  if (inet_pton(AF_INET6, text.c_str(), a.data()) != 1) return true;
  static constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.data(), mapped.data(), mapped.size()) == 0) return internalV4(a.data() + 12);
  bool zeroes = true;
  for (int i = 0; i < 15; ++i) zeroes = zeroes && a[i] == 0;
  if (zeroes && (a[15] == 0 || a[15] == 1)) return true;  // unspecified, loopback
  return (a[0] & 0xfe) == 0xfc ||                        // unique-local fc00::/7
         (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);        // link-local fe80::/10
}

std::optional<std::string> relayAddress(std::string_view url, bool plainLoopback) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (u.has_userinfo() || u.has_query() || u.has_fragment() || u.encoded_host().empty()) return std::nullopt;
  // After an authority a path is empty or begins with "/"; the parser takes "127.0.0.1.example.net"
  // as the host 127.0.0.1 and the path ".example.net", which libcurl would read as one name.
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') return std::nullopt;
  if (iequals(u.scheme(), "http")) {
    if (!plainLoopback || u.host_type() != boost::urls::host_type::ipv4 || u.encoded_host() != "127.0.0.1")
      return std::nullopt;
  } else if (iequals(u.scheme(), "https")) {
    std::string_view host = u.encoded_host();
    if (u.host_type() == boost::urls::host_type::name) {
      while (!host.empty() && host.back() == '.') host.remove_suffix(1);
      // ".localhost" is 10 characters long, and the size test asks for at least one more before
      // it.
      if (iequals(host, "localhost") ||
          (host.size() > 10 && iequals(host.substr(host.size() - 10), ".localhost")))
        return std::nullopt;
    } else if (u.host_type() == boost::urls::host_type::ipv4 || u.host_type() == boost::urls::host_type::ipv6) {
      if (internalAddress(u.encoded_host())) return std::nullopt;
    } else {
      return std::nullopt;  // an IPvFuture literal
    }
  } else {
    return std::nullopt;
  }
  // The text comes back as typed but for the trailing slashes, so a caller can append a path that
  // begins with "/".
  return std::string(url);
}

}  // namespace sv::abdm
