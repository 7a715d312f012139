/*
 * Two table-driven checks: internalAddress judges an IP written as text, and relayAddress turns a
 * configured URL into the form to store or gives nothing when it refuses. The second leans on the
 * same idea as the first, since an https URL whose host is a private IP literal is refused.
 */
#include "abdm/address.hpp"

#include <gtest/gtest.h>

namespace sv::abdm {
namespace {

TEST(InternalAddress, TheServersOwnNetworksAndNothingElse) {
  // Text that is no address, even an empty one, counts as internal, so a caller that blocks
  // internal addresses also blocks what can't be parsed. The IPv4-mapped forms are judged by the
  // IPv4 address inside them.
  for (const char* ip : {"127.0.0.1", "127.9.9.9", "10.0.0.5", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                         "169.254.169.254", "0.0.0.0", "100.64.0.1", "::1", "::", "fe80::1", "fd00::1", "fc12::9",
                         "::ffff:10.0.0.1", "::ffff:127.0.0.1", "[::1]", "not an address", ""})
    EXPECT_TRUE(internalAddress(ip)) << ip;
  for (const char* ip : {"8.8.8.8", "172.32.0.1", "172.15.255.255", "192.169.0.1", "100.128.0.1", "2001:4860::8888",
                         "::ffff:8.8.8.8", "fe00::1"})
    EXPECT_FALSE(internalAddress(ip)) << ip;
}

TEST(RelayAddress, HTTPSToAPublicHostOrPlainHTTPToThisMachineInDeveloperMode) {
  struct Case {
    const char* url;
    bool plainLoopback;
    const char* stored;  // nullptr: refused
  };
  for (const auto& c : std::initializer_list<Case>{
           {"https://relay.test", false, "https://relay.test"},
           {"https://relay.test///", false, "https://relay.test"},
           {"https://relay.test:8443/base/", false, "https://relay.test:8443/base"},
           {"HTTPS://Relay.Test", false, "HTTPS://Relay.Test"},
           {"https://8.8.8.8", false, "https://8.8.8.8"},
           {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080"},
           {"http://127.0.0.1", true, "http://127.0.0.1"},
           {"http://127.0.0.1:8080", false, nullptr},
           {"http://127.0.0.1.example.net", true, nullptr},
           {"http://127.0.0.1@example.net", true, nullptr},
           {"http://127.0.0.2", true, nullptr},
           {"http://localhost", true, nullptr},
           {"http://example.com", true, nullptr},
           {"https://user:pw@relay.test", false, nullptr},
           {"https://relay.test?x=1", false, nullptr},
           {"https://relay.test#top", false, nullptr},
           {"https://10.0.0.5", false, nullptr},
           {"https://[fd00::1]:443", false, nullptr},
           {"https://[::ffff:192.168.0.1]", false, nullptr},
           {"https://localhost", false, nullptr},
           {"https://LocalHost.", false, nullptr},
           {"https://relay.localhost", false, nullptr},
           {"https://", false, nullptr},
           {"ftp://relay.test", false, nullptr},
           {"relay.test", false, nullptr},
           {"", false, nullptr},
       }) {
    auto got = relayAddress(c.url, c.plainLoopback);
    if (c.stored)
      EXPECT_EQ(got.value_or("(refused)"), c.stored) << c.url;
    else
      EXPECT_FALSE(got) << c.url << " -> " << *got;
  }
}

}  // namespace
}  // namespace sv::abdm
