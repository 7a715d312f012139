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

}  // namespace sv::platform
