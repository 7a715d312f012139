#pragma once
// TCP connections to DICOM peers; the only file of the upper layer that sees Asio.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "dicomnet/conn.hpp"

namespace sv::dicomnet {

// Connects to "host:port" ("[v6]:port" for an IPv6 address), giving up after the time-out.
std::unique_ptr<Conn> dial(std::string_view address, std::chrono::milliseconds timeout);

inline const ErrorKind ErrListenerClosed{"the listener was closed"};

struct NewConn {
  std::unique_ptr<Conn> conn;
  std::string peer;  // "host:port"
};

// A listening TCP socket. accept() waits for the next connection and throws once the listener is
// closed (ErrListenerClosed) or fails; close() may be called from another thread to end a
// waiting accept().
class Listener {
 public:
  // Listens on an IPv4 address; port 0 takes a free one.
  Listener(std::string_view ip, int port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }
  NewConn accept();
  void close();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace sv::dicomnet
