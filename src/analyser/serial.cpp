/*
 * Completes and checks serial port settings, renders them as a short label and lists the ports
 * present on a Linux system.
 */
#include "analyser/serial.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/text.hpp"

namespace sv::analyser {

// Defaults are written into `s` even when the result is false. Parity must be lower case, and the
// port name is not checked.
bool Normalise(Serial& s) {
  s.port = std::string(trimSpace(s.port));
  if (s.baud == 0) s.baud = 9600;
  if (s.dataBits == 0) s.dataBits = 8;
  if (s.parity.empty()) s.parity = "none";
  if (s.stopBits == 0) s.stopBits = 1;
  static constexpr std::array bauds{1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  return std::find(bauds.begin(), bauds.end(), s.baud) != bauds.end() && (s.dataBits == 7 || s.dataBits == 8) &&
         (s.parity == "none" || s.parity == "even" || s.parity == "odd") && (s.stopBits == 1 || s.stopBits == 2);
}

// Defaults read like "/dev/ttyUSB0 · 9600 8N1"; an unset parity shows as "?".
std::string String(const Serial& s) {
  const char parity = s.parity.empty() ? '?' : asciiUpper(s.parity.substr(0, 1))[0];
  return fmt::format("{} \u00b7 {} {}{}{}", s.port, s.baud, s.dataBits, parity, s.stopBits);
}

// `root` affects only where to look; returned paths start at /dev. A missing directory sets `ec`
// instead of throwing and adds nothing.
std::vector<std::string> Ports(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> ports;
  std::error_code ec;
  for (fs::directory_iterator it(root / "sys/class/tty", ec), end; !ec && it != end; it.increment(ec))
    if (fs::exists(it->path() / "device", ec)) ports.push_back("/dev/" + it->path().filename().string());
  ec.clear();
  for (fs::directory_iterator it(root / "dev/serial/by-id", ec), end; !ec && it != end; it.increment(ec))
    ports.push_back("/dev/serial/by-id/" + it->path().filename().string());
  std::sort(ports.begin(), ports.end());
  return ports;
}

}  // namespace sv::analyser
