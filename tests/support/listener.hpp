#pragma once
// What the scripted peers of the tests (mail server, Cloud API) share: a listening TCP socket on
// a free port of a given IPv4 address, and a wait for data that gives up when the peer stops.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace sv::test {

struct Listener {
  int fd = -1;
  int port = 0;
};

inline Listener listenOn(const char* ip) {
  Listener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd, 8) != 0) {
    ::close(l.fd);
    throw std::runtime_error(std::string("cannot listen on ") + ip);
  }
  socklen_t len = sizeof a;
  ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
  l.port = ntohs(a.sin_port);
  return l;
}

// Whether `fd` has data (or its end) before `stop` is set.
inline bool readable(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 20);
    if (n > 0) return true;
    if (n < 0) return false;
  }
  return false;
}

}  // namespace sv::test
