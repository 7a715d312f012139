#pragma once
// The machine's network interfaces and addresses. The system is read through a small source so
// that tests can give interfaces of their own; nothing here fails: what cannot be read is left out.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sv::platform {

// An IP address as the system gives it: 4 bytes (IPv4) or 16 (IPv6, possibly IPv4-mapped).
using IP = std::vector<std::uint8_t>;
using IPv4 = std::array<std::uint8_t, 4>;

struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<IP> addresses;  // IPv4 and IPv6, in the order the system lists them
};

class InterfaceSource {
 public:
  virtual ~InterfaceSource() = default;
  // Every interface with its addresses, in the system's order; nothing when they cannot be read.
  virtual std::optional<std::vector<Interface>> interfaces() const = 0;
};

// The running machine's interfaces (getifaddrs).
const InterfaceSource& systemInterfaces();

// The machine's host name as the system gives it; empty when it cannot be read.
std::string hostName();

// The private IPv4 addresses (10/8, 172.16/12, 192.168/16) of the interfaces that are up, not
// loopback and not virtual (container bridges, VPN tunnels, hypervisor adapters), in the order
// of interfaces and their addresses. These are the addresses devices on the clinic network use.
std::vector<IPv4> PrivateIPv4s();
std::vector<IPv4> PrivateIPv4s(const InterfaceSource& source);

// The 4 bytes of an IPv4 address given in 4-byte form or IPv4-mapped in 16; nothing otherwise.
std::optional<IPv4> to4(const IP& ip);
// An address text ("192.168.1.20", "fe80::1") as bytes; nothing when it is not an address.
std::optional<IP> parseIP(std::string_view text);
// The usual text form: dotted for IPv4 (also IPv4-mapped), compressed hexadecimal for IPv6.
std::string ipText(const IP& ip);
std::string ipText(const IPv4& ip);

bool isLoopback(const IP& ip);
// 169.254.0.0/16 and fe80::/10.
bool isLinkLocalUnicast(const IP& ip);

// An IPv4 or IPv6 address for matching against ranges. An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) is held as its IPv4 address, so that a dual-stack listener's peers match IPv4
// ranges.
struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  bool v4 = false;

  // A bare address ("192.0.2.7", "2001:db8::1"); an IPv6 zone ("%eth0") is dropped. Nothing for
  // anything else (ports, brackets, host names, blanks).
  static std::optional<IPAddress> parse(std::string_view text);
  // The canonical text: dotted IPv4, compressed lower-case IPv6.
  std::string text() const;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// Addresses ("10.0.0.1") and CIDR ranges ("10.0.0.0/8", "fc00::/7"), as a setting lists them.
class AddressRanges {
 public:
  AddressRanges() = default;  // holds nothing
  // An entry that is neither throws an sv::Error naming the setting and the entry, which stops
  // the start.
  AddressRanges(const std::vector<std::string>& entries, std::string_view setting);

  bool contains(const IPAddress& address) const noexcept;

 private:
  struct Range {
    IPAddress network;
    int prefix;
  };
  std::vector<Range> ranges_;
};

// The peers a device link admits: the clinic's own network (loopback, private IPv4, link-local,
// unique-local IPv6) and the ranges the clinic adds (SORVANTILE_DEVICE_NETWORKS) for machines with
// public or global addresses.
class ClinicNetwork {
 public:
  explicit ClinicNetwork(const std::vector<std::string>& added);
  // A peer's address text; anything that is not an address is refused.
  bool admits(std::string_view peer) const noexcept;

 private:
  AddressRanges added_;
};

}  // namespace sv::platform
