#pragma once
// TCP connections to DICOM peers; the only file of the upper layer that sees Asio.

#include <chrono>
#include <memory>
#include <string_view>

#include "dicomnet/conn.hpp"

namespace sv::dicomnet {

// Connects to "host:port" ("[v6]:port" for an IPv6 address), giving up after the time-out.
std::unique_ptr<Conn> dial(std::string_view address, std::chrono::milliseconds timeout);

}  // namespace sv::dicomnet
