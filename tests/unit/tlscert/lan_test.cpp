#include <gtest/gtest.h>

#include "platform/net.hpp"
#include "tlscert/tlscert.hpp"

namespace sv {
namespace {

using platform::Interface;
using platform::IP;

IP ip(std::string_view text) {
  auto a = platform::parseIP(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IP{});
}

IP mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

class FakeInterfaces : public platform::InterfaceSource {
 public:
  explicit FakeInterfaces(std::optional<std::vector<Interface>> list) : list_(std::move(list)) {}
  std::optional<std::vector<Interface>> interfaces() const override { return list_; }

 private:
  std::optional<std::vector<Interface>> list_;
};

// A clinic PC with a LAN card, Wi-Fi that is off, a container bridge, WSL's adapter and a VPN.
FakeInterfaces clinicPC() {
  return FakeInterfaces(std::vector<Interface>{
      {"lo", true, true, {ip("127.0.0.1"), ip("::1")}},
      {"eth0", true, false, {ip("192.168.1.20"), ip("49.36.10.7"), ip("169.254.10.1"), ip("fe80::1"), ip("2001:db8::20")}},
      {"wlan0", false, false, {ip("192.168.5.5")}},
      {"docker0", true, false, {ip("172.17.0.1")}},
      {"vEthernet (WSL)", true, false, {ip("172.20.0.1")}},
      {"wg0", true, false, {ip("10.8.0.2")}},
      {"VETH7", true, false, {ip("10.1.1.1")}},  // the prefixes are compared with case
      {"eth1", true, false, {mapped(10, 0, 0, 5), ip("172.15.0.1"), ip("172.16.0.1"), ip("172.31.255.254"), ip("172.32.0.1"),
                             ip("192.169.0.1")}},
  });
}

std::vector<std::string> texts(const std::vector<platform::IPv4>& list) {
  std::vector<std::string> out;
  for (auto& a : list) out.push_back(platform::ipText(a));
  return out;
}

TEST(PrivateIPv4s, KeepsPrivateAddressesOfRealInterfacesInOrder) {
  EXPECT_EQ(texts(platform::PrivateIPv4s(clinicPC())),
            (std::vector<std::string>{"192.168.1.20", "10.1.1.1", "10.0.0.5", "172.16.0.1", "172.31.255.254"}));
}

TEST(PrivateIPv4s, EmptyWhenTheInterfacesCannotBeRead) {
  EXPECT_TRUE(platform::PrivateIPv4s(FakeInterfaces(std::nullopt)).empty());
}

TEST(PrivateIPv4s, EveryVirtualPrefixIsLeftOut) {
  std::vector<Interface> list;
  for (auto name : {"docker0", "br-1a2b", "podman1", "veth99", "cni0", "virbr0", "vmnet8", "vboxnet0", "tailscale0",
                    "zt3", "wg0", "tun0", "tap0", "lxcbr0", "lxdbr0", "flannel.1", "vEthernet (Default Switch)"})
    list.push_back({name, true, false, {ip("192.168.50.1")}});
  list.push_back({"enp3s0", true, false, {ip("192.168.50.2")}});
  EXPECT_EQ(texts(platform::PrivateIPv4s(FakeInterfaces(list))), (std::vector<std::string>{"192.168.50.2"}));
}

TEST(LocalHosts, NamesThenEveryAddressButLoopbackAndLinkLocal) {
  EXPECT_EQ(tlscert::LocalHosts(clinicPC(), "Clinic-PC"),
            (std::vector<std::string>{"localhost", "127.0.0.1", "::1", "Clinic-PC", "Clinic-PC.local", "192.168.1.20",
                                      "49.36.10.7", "2001:db8::20", "192.168.5.5", "172.17.0.1", "172.20.0.1",
                                      "10.8.0.2", "10.1.1.1", "10.0.0.5", "172.15.0.1", "172.16.0.1", "172.31.255.254",
                                      "172.32.0.1", "192.169.0.1"}));
}

TEST(LocalHosts, WithoutHostNameOrInterfacesOnlyTheLoopbackNames) {
  EXPECT_EQ(tlscert::LocalHosts(FakeInterfaces(std::nullopt), ""),
            (std::vector<std::string>{"localhost", "127.0.0.1", "::1"}));
}

TEST(SystemInterfaces, ListsTheLoopbackInterfaceWithItsAddress) {
  auto list = platform::systemInterfaces().interfaces();
  ASSERT_TRUE(list);
  bool found = false;
  for (auto& i : *list)
    for (auto& a : i.addresses) found = found || (i.loopback && i.up && platform::ipText(a) == "127.0.0.1");
  EXPECT_TRUE(found);
  auto hosts = tlscert::LocalHosts();
  ASSERT_GE(hosts.size(), 5u);
  EXPECT_EQ(hosts[3], platform::hostName());
  EXPECT_EQ(hosts[4], platform::hostName() + ".local");
}

}  // namespace
}  // namespace sv
