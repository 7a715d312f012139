/*
 * Checks how the address of a client is worked out from the connection's peer and the
 * X-Forwarded-For lines. A list of proxy addresses and ranges is parsed first, and clientIP then
 * consults the header only when the peer is on that list, walking its entries from the right.
 * Tables of peers, headers and lists fix the rules, including IPv6 and IPv4-mapped spellings. The
 * remaining tests cover a list taken from the configuration and entries that cannot be parsed.
 */
#include "http/clientip.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace sv::http {
namespace {

// Splits the default list at its commas. For "a,b" the first pass takes "a" and leaves "b"; the
// second finds no comma, takes the rest and ends the loop. Spaces are not trimmed, and a comma at
// the very end adds no empty entry.
std::vector<std::string> defaults() {
  std::vector<std::string> out;
  for (std::string_view s = config::DefaultTrustedProxiesHosted; !s.empty();) {
    auto comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
  }
  return out;
}

TEST(ClientIP, BelievesForwardedForOnlyFromTrustedProxiesAndReadsItFromTheRight) {
  struct Case {
    const char* name;
    std::vector<std::string> proxies;
    std::string peer;
    std::vector<std::string> forwarded;  // one element per header line
    std::string want;
  } cases[] = {
      {"untrusted peer with a forged header", defaults(), "203.0.113.9:5000", {"10.0.0.1"}, "203.0.113.9"},
      {"untrusted peer, nothing forwarded", defaults(), "203.0.113.9:5000", {}, "203.0.113.9"},
      {"trusted proxy, one entry", defaults(), "127.0.0.1:41000", {"198.51.100.7"}, "198.51.100.7"},
      {"trusted proxy, nothing forwarded", defaults(), "127.0.0.1:41000", {}, "127.0.0.1"},
      {"client-chosen entries on the left are ignored", defaults(), "127.0.0.1:41000",
       {"1.1.1.1, 8.8.8.8 ,198.51.100.7"}, "198.51.100.7"},
      {"a chain of trusted proxies", defaults(), "10.0.0.3:80", {"1.1.1.1, 198.51.100.7, 10.0.0.2, 192.168.4.4"},
       "198.51.100.7"},
      {"entries over several header lines", defaults(), "10.0.0.3:80", {"1.1.1.1", "198.51.100.7, 10.0.0.2"},
       "198.51.100.7"},
      {"every entry trusted: the leftmost", defaults(), "10.0.0.3:80", {"10.0.0.5, 10.0.0.6"}, "10.0.0.5"},
      {"a malformed entry stops the walk", defaults(), "10.0.0.3:80", {"198.51.100.7, bogus, 10.0.0.2"}, "10.0.0.2"},
      {"a malformed rightmost entry leaves the peer", defaults(), "10.0.0.3:80", {"198.51.100.7, not-an-ip"},
       "10.0.0.3"},
      {"an entry with a port is malformed", defaults(), "10.0.0.3:80", {"198.51.100.7:443"}, "10.0.0.3"},
      {"an empty entry is malformed", defaults(), "10.0.0.3:80", {"198.51.100.7,, 10.0.0.2"}, "10.0.0.2"},
      {"an empty header leaves the peer", defaults(), "10.0.0.3:80", {""}, "10.0.0.3"},
      {"IPv6 proxy and client", defaults(), "[::1]:8080", {"2001:db8::1"}, "2001:db8::1"},
      {"IPv6 client in canonical form", defaults(), "[::1]:8080", {"2001:0DB8:0:0::1"}, "2001:db8::1"},
      {"untrusted IPv6 peer", defaults(), "[2001:db8::5]:443", {"198.51.100.7"}, "2001:db8::5"},
      {"IPv4-mapped peer counts as its IPv4 address", defaults(), "[::ffff:127.0.0.1]:80", {"198.51.100.7"},
       "198.51.100.7"},
      {"IPv4-mapped untrusted peer", defaults(), "[::ffff:203.0.113.9]:80", {"10.0.0.1"}, "203.0.113.9"},
      {"IPv4-mapped entry counts as trusted", defaults(), "127.0.0.1:80", {"198.51.100.7, ::ffff:10.0.0.9"},
       "198.51.100.7"},
      {"peer with an IPv6 zone", {"fe80::/10"}, "[fe80::1%eth0]:80", {"198.51.100.7"}, "198.51.100.7"},
      {"an empty list trusts nobody", {}, "127.0.0.1:80", {"198.51.100.7"}, "127.0.0.1"},
      {"last address inside a range", {"192.0.2.0/25"}, "192.0.2.127:80", {"198.51.100.7"}, "198.51.100.7"},
      {"first address outside a range", {"192.0.2.0/25"}, "192.0.2.128:80", {"198.51.100.7"}, "192.0.2.128"},
      {"single address entry", {"192.0.2.10"}, "192.0.2.11:80", {"198.51.100.7"}, "192.0.2.11"},
      {"IPv6 range written as mapped IPv4", {"::ffff:10.0.0.0/104"}, "10.1.2.3:80", {"198.51.100.7"}, "198.51.100.7"},
      {"a peer that is not an address comes back as sent", defaults(), "unix-socket", {"198.51.100.7"},
       "unix-socket"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustedProxies proxies(c.proxies);
    Request req;
    req.remoteAddr = c.peer;
    // Each element becomes a header line of its own, which the case with entries over several
    // lines depends on.
    for (auto& line : c.forwarded) req.headers.add("X-Forwarded-For", line);
    EXPECT_EQ(clientIP(proxies, req), c.want);
  }
}

// The header stays the same for both peers. Only the peer's place on the configured list changes
// the answer, and the built-in defaults are not added to that list.
TEST(ClientIP, ProxiesComeFromTheConfiguration) {
  config::Config cfg;
  cfg.TrustedProxies = {"203.0.113.0/24"};
  TrustedProxies proxies(cfg);
  Request req;
  req.remoteAddr = "203.0.113.200:1";
  req.headers.add("X-Forwarded-For", "198.51.100.7");
  EXPECT_EQ(clientIP(proxies, req), "198.51.100.7");
  req.remoteAddr = "127.0.0.1:1";  // loopback is not on this list
  EXPECT_EQ(clientIP(proxies, req), "127.0.0.1");
}

// Prefixes beyond the address length, missing or trailing characters, host names and ports are all
// refused. A mapped range shorter than /96 is refused too, as it would reach past the IPv4
// addresses.
TEST(ClientIP, AnInvalidProxyEntryIsRefusedByName) {
  for (std::string bad : {"10.0.0.0/33", "::1/129", "localhost", "10.0.0.0/", "10.0.0/8", "10.0.0.0/8x",
                          "10.0.0.0/-1", "::ffff:10.0.0.0/95", "1.2.3.4:80", ""}) {
    SCOPED_TRACE(bad);
    try {
      // A valid entry comes first, so the message has to pick out the one that failed.
      TrustedProxies({"127.0.0.1", bad});
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string_view(e.what()).find(quote(bad)), std::string_view::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace sv::http
