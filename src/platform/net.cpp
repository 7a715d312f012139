#include "platform/net.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace sv::platform {

namespace {

class SystemInterfaces final : public InterfaceSource {
 public:
  std::optional<std::vector<Interface>> interfaces() const override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<Interface> out;
    // getifaddrs gives one entry per address (and one without an IP address per link); entries
    // are grouped by interface in the order each interface first appears.
    for (auto* a = list; a; a = a->ifa_next) {
      if (!a->ifa_name) continue;
      auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == a->ifa_name; });
      if (it == out.end()) {
        out.push_back({a->ifa_name, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
        it = out.end() - 1;
      }
      if (!a->ifa_addr) continue;
      if (a->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
        it->addresses.emplace_back(b, b + 4);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        auto* b = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
        it->addresses.emplace_back(b, b + 16);
      }
    }
    ::freeifaddrs(list);
    return out;
  }
};

// Adapters of containers, VPNs and hypervisors: their addresses are not on the clinic network.
// Compared with case, as the system names them.
constexpr std::string_view virtualPrefixes[] = {
    "docker", "br-", "podman", "veth", "cni",  "virbr", "vmnet", "vboxnet", "tailscale",
    "zt",     "wg",  "tun",    "tap",  "lxc",  "lxd",   "flannel", "vEthernet",
};

bool isVirtual(std::string_view name) {
  return std::any_of(std::begin(virtualPrefixes), std::end(virtualPrefixes),
                     [&](std::string_view p) { return name.starts_with(p); });
}

bool isPrivate(const IPv4& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

}  // namespace

const InterfaceSource& systemInterfaces() {
  static const SystemInterfaces source;
  return source;
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::vector<IPv4> PrivateIPv4s() { return PrivateIPv4s(systemInterfaces()); }

std::vector<IPv4> PrivateIPv4s(const InterfaceSource& source) {
  std::vector<IPv4> out;
  auto list = source.interfaces();
  if (!list) return out;
  for (auto& i : *list) {
    if (!i.up || i.loopback || isVirtual(i.name)) continue;
    for (auto& ip : i.addresses)
      if (auto v4 = to4(ip); v4 && isPrivate(*v4)) out.push_back(*v4);
  }
  return out;
}

std::optional<IPv4> to4(const IP& ip) {
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 4) return IPv4{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() == 16 && std::equal(mapped, mapped + 12, ip.begin())) return IPv4{ip[12], ip[13], ip[14], ip[15]};
  return std::nullopt;
}

std::optional<IP> parseIP(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  std::uint8_t b[16];
  if (::inet_pton(AF_INET, buf, b) == 1) return IP(b, b + 4);
  if (::inet_pton(AF_INET6, buf, b) == 1) return IP(b, b + 16);
  return std::nullopt;
}

std::string ipText(const IPv4& ip) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  return buf;
}

std::string ipText(const IP& ip) {
  if (auto v4 = to4(ip)) return ipText(*v4);
  if (ip.size() != 16) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

bool isLoopback(const IP& ip) {
  if (auto v4 = to4(ip)) return (*v4)[0] == 127;
  static constexpr std::uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.size() == 16 && std::equal(one, one + 16, ip.begin());
}

bool isLinkLocalUnicast(const IP& ip) {
  if (auto v4 = to4(ip)) return (*v4)[0] == 169 && (*v4)[1] == 254;
  return ip.size() == 16 && ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
}

}  // namespace sv::platform
