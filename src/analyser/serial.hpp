#pragma once
// A serial line's settings as they are stored with an analyser.

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace sv::analyser {

struct Serial {
  std::string port;  // COM3, /dev/ttyUSB0, ...
  int baud = 0;
  int dataBits = 0;
  std::string parity;  // "none", "even" or "odd"
  int stopBits = 0;
};

inline const ErrorKind ErrSerialSettings{
    "a serial port needs its name, a standard baud rate, 7 or 8 data bits, a parity and 1 or 2 stop bits"};

// Trims the port name and fills the defaults (9600 baud, 8 data bits, no parity, 1 stop bit);
// false when the result is not a standard line (the port name is not looked at).
bool Normalise(Serial& s);

// "COM3 · 9600 8N1", of normalised settings.
std::string String(const Serial& s);

// The serial ports the system offers, sorted: every tty the kernel has a device behind
// (/sys/class/tty/<name>/device, as /dev/<name>) and the /dev/serial/by-id links; empty when they
// cannot be listed. `root` stands for / (a test's own tree).
std::vector<std::string> Ports(const std::filesystem::path& root = "/");

}  // namespace sv::analyser
