/*
 * Lists the machine's interface addresses and decides whether a peer's address belongs to the
 * admitted networks. Two forms of address are used: IP keeps the bytes at the length received, and
 * to4 folds IPv4-mapped ones on demand, while IPAddress is folded during parsing and carries a
 * family flag. AddressRanges parses its entries through the same parseRaw as peers, so both sides
 * of a comparison have the same form. ClinicNetwork combines a fixed set of ranges with the
 * configured ones.
 */
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

#include "core/error.hpp"
#include "core/text.hpp"

namespace sv::platform {

namespace {

class SystemInterfaces final : public InterfaceSource {
 public:
  std::optional<std::vector<Interface>> interfaces() const override {
    ifaddrs* list = nullptr;
    // A failed call gives nothing at all, which callers can tell apart from a machine that has no
    // interfaces.
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<Interface> out;
    // getifaddrs gives one entry per address (and one without an IP address per link); entries
    // are grouped by interface in the order each interface first appears.
    for (auto* a = list; a; a = a->ifa_next) {
      if (!a->ifa_name) continue;
      auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == a->ifa_name; });
      if (it == out.end()) {
        out.push_back({a->ifa_name, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
        // push_back may move the vector's storage, so the iterator is taken again before it is
        // used below.
        it = out.end() - 1;
      }
      // An entry without an address still registers its interface above; other address families,
      // such as link-layer ones, add no address either.
      if (!a->ifa_addr) continue;
      if (a->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
        // The address is stored in network byte order, so the first byte copied is the first
        // number of the dotted form.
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

// Only the beginning of the name counts: "br-1a2b" is virtual because of "br-", while "br0" is
// not.
bool isVirtual(std::string_view name) {
  return std::any_of(std::begin(virtualPrefixes), std::end(virtualPrefixes),
                     [&](std::string_view p) { return name.starts_with(p); });
}

constexpr std::uint8_t MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The address as inet_pton reads it, before an IPv4-mapped one is folded to IPv4.
std::optional<IPAddress> parseRaw(std::string_view text, bool& mapped) {
  mapped = false;
  if (text.empty() || text.size() > 45) return std::nullopt;  // INET6_ADDRSTRLEN - 1
  char buf[46];
  // inet_pton needs a terminated string and a view has no terminator, so the text is copied; the
  // length check above leaves room for the final zero.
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
  // Besides saving work, this return keeps a full 128-bit prefix from reading bytes[16], one past
  // the end of the array.
  if (rest == 0) return true;
  std::uint8_t mask = std::uint8_t(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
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
  // The buffer is zeroed and its last byte is kept from gethostname, so the name ends in a zero
  // even if it was cut short.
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

// Unlike IPAddress::parse, this keeps an IPv4-mapped address in its 16 bytes and refuses a zone
// suffix.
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
  // Mapped addresses are caught first and printed dotted; a length other than 4 or 16 bytes gives
  // an empty text.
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
  // The mask 0xc0 keeps the two top bits of the second byte, so fe80 to febf pass and fec0 does
  // not.
  return ip.size() == 16 && ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
}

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

AddressRanges::AddressRanges(const std::vector<std::string>& entries, std::string_view setting) {
  for (auto& entry : entries) {
    auto refuse = [&] { return errorf("{} holds {}, which is not an address or an address range", setting, quote(entry)); };
    std::string_view text = trimSpace(entry, " \t");
    std::string_view addr = text, bits;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
      addr = text.substr(0, slash);
      bits = text.substr(slash + 1);
      // An empty prefix has to be refused here, since empty bits further down mean that there was
      // no slash and the entry is a single address.
      if (bits.empty()) throw refuse();
    }
    bool mapped;
    auto network = parseRaw(addr, mapped);
    if (!network) throw refuse();
    // A mapped entry counts its prefix over 128 bits as written, although its address is already
    // folded; a single mapped address starts at 128 and ends as 32 below.
    int width = network->v4 && !mapped ? 32 : 128;
    int prefix = width;
    if (!bits.empty()) {
      auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      // from_chars stops at the first character that is not part of a number, so the end check
      // refuses "8x"; the range check keeps to the limits samePrefix relies on.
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

bool AddressRanges::contains(const IPAddress& address) const noexcept {
  // The family has to agree before any bytes are compared, because an IPv4 address and the start
  // of an IPv6 one could hold the same values.
  for (auto& r : ranges_)
    if (r.network.v4 == address.v4 && samePrefix(r.network, address, r.prefix)) return true;
  return false;
}

ClinicNetwork::ClinicNetwork(const std::vector<std::string>& added) : added_(added, "SORVANTILE_DEVICE_NETWORKS") {}

bool ClinicNetwork::admits(std::string_view peer) const noexcept {
  // The fixed ranges are parsed once, on the first call, and shared by all objects of this class.
  static const AddressRanges own({"127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                  "169.254.0.0/16", "fe80::/10", "fc00::/7"},
                                 "the clinic network");
  auto address = IPAddress::parse(peer);
  // Text that does not parse is refused before either set of ranges is looked at.
  return address && (own.contains(*address) || added_.contains(*address));
}

}  // namespace sv::platform
