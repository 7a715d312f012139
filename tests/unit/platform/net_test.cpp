/*
 * Checks which peers a ClinicNetwork admits and that a malformed entry makes its constructor
 * throw. One table of peers runs against three networks: one with no added ranges, one with a
 * single range added, and one opened to the whole of IPv4 and IPv6.
 */
#include "platform/net.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace sv::platform {
namespace {

TEST(ClinicNetwork, AdmitsTheClinicsOwnRangesAndWhatTheClinicAdds) {
  ClinicNetwork plain({}), added({"203.0.113.0/24"}), anyone({"0.0.0.0/0", "::/0"});
  struct Case {
    const char* peer;
    bool plain, added;
  };
  for (auto c : std::initializer_list<Case>{
           {"127.0.0.1", true, true},      {"::1", true, true},          {"10.1.2.3", true, true},
           {"172.16.0.1", true, true},     {"172.31.0.1", true, true},   {"192.168.1.5", true, true},
           {"169.254.1.1", true, true},    {"fe80::1%eth0", true, true}, {"fd00::1", true, true},
           {"fc00::1", true, true},        {"::ffff:192.168.1.5", true, true},
           {"172.32.0.1", false, false},   {"172.15.255.255", false, false}, {"203.0.113.9", false, true},
           {"203.0.114.1", false, false},  {"::ffff:203.0.113.9", false, true}, {"2001:db8::1", false, false},
           {"::ffff:8.8.8.8", false, false}, {"fec0::1", false, false},
           // what is not an address is nobody
           {"", false, false},             {"localhost", false, false},  {"10.1.2.3:80", false, false},
       }) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(plain.admits(c.peer), c.plain);
    EXPECT_EQ(added.admits(c.peer), c.added);
    // The open network must admit exactly what parses as an address, so "localhost" has to be
    // false on both sides.
    EXPECT_EQ(anyone.admits(c.peer), IPAddress::parse(c.peer).has_value());
  }
}

TEST(ClinicNetwork, ABadEntryIsRefusedNamingTheSetting) {
  for (std::string bad : {"203.0.113.0/33", "clinic.example.in", "203.0.113.0/", "2001:db8::/129"}) {
    SCOPED_TRACE(bad);
    try {
      // A good entry stands first, so the message has to single out the bad one and not merely the
      // head of the list.
      ClinicNetwork({"10.0.0.0/8", bad});
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "SORVANTILE_DEVICE_NETWORKS holds " + quote(bad) +
                                           ", which is not an address or an address range");
    }
  }
}

}  // namespace
}  // namespace sv::platform
