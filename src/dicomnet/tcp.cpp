/*
 * Blocking TCP connections with deadlines, dialled or accepted, built on Asio. A connection's
 * context turns only inside run(), which starts one asynchronous operation, drives it to its end
 * or the deadline, and returns a count or throws. Connecting, reading and writing all pass through
 * it, one operation at a time. The listener uses plain IPv4 system calls and hands each accepted
 * descriptor to a connection.
 */
#include "dicomnet/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace sv::dicomnet {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A blocking connection over Asio's asynchronous operations, each run on the connection's own
// context until it completes or the deadline passes.
class TcpConn final : public Conn {
 public:
  TcpConn() : socket_(io_) {}
  // Takes over an accepted socket.
  explicit TcpConn(int fd) : socket_(io_) {
    socket_.assign(tcp::v4(), fd);
    socket_.set_option(tcp::no_delay(true));
  }

  void connect(std::string_view address, std::chrono::milliseconds timeout) {
    // The last colon is taken since an IPv6 host has colons of its own; its brackets are removed
    // below.
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) throw errorf("connecting to {}: no port in the address", address);
    std::string host(address.substr(0, colon)), port(address.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    deadline_ = Clock::now() + timeout;
    tcp::resolver resolver(io_);
    tcp::resolver::results_type endpoints;
    try {
      run([&](auto done) {
        resolver.async_resolve(host, port, [&, done](boost::system::error_code ec, tcp::resolver::results_type r) {
          endpoints = std::move(r);
          done(ec, 0);
        });
      }, [&] { resolver.cancel(); });
      // On timeout the socket is closed, not cancelled: async_connect would take a cancelled
      // attempt as one endpoint's failure and try the next.
      run([&](auto done) {
        asio::async_connect(socket_, endpoints,
                            [done](boost::system::error_code ec, const tcp::endpoint&) { done(ec, 0); });
      }, [&] { socket_.close(); });
    } catch (const std::exception& e) {
      throw wrapf(e, "connecting to {}", address);
    }
    socket_.set_option(tcp::no_delay(true));
    // The dialling limit must not reach into later reads and writes.
    deadline_ = Clock::time_point::max();
  }

  std::size_t readSome(char* into, std::size_t n) override {
    return run([&](auto done) { socket_.async_read_some(asio::buffer(into, n), done); }, [&] { socket_.cancel(); });
  }

  void write(std::string_view bytes) override {
    run([&](auto done) { asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), done); },
        [&] { socket_.cancel(); });
  }

  void setDeadline(Clock::time_point at) override { deadline_ = at; }

  // Only the system call: the socket stays open, and its owner's waiting read or write ends.
  void cut() noexcept override { ::shutdown(socket_.native_handle(), SHUT_RDWR); }

 private:
  // Starts the operation and runs it to its end or the deadline; past the deadline stop() cancels
  // it and the cancelled handler is run before returning.
  template <typename Start, typename Stop>
  std::size_t run(Start start, Stop stop) {
    // The handler writes to these locals by reference, so run() must not return while the
    // operation is pending.
    bool finished = false;
    boost::system::error_code result;
    std::size_t count = 0;
    start([&](boost::system::error_code ec, std::size_t n) {
      finished = true;
      result = ec;
      count = n;
    });
    // A context that ran out of work stays stopped; without this the next run would return at
    // once.
    io_.restart();
    if (deadline_ == Clock::time_point::max()) {
      io_.run();
    } else {
      io_.run_until(deadline_);
    }
    if (!finished) {
      // The second run drains the cancelled handler, which still refers to this frame. An
      // operation that completes just here is reported as past its deadline too.
      stop();
      io_.restart();
      io_.run();
      throw Error(ErrDeadline);
    }
    if (result == asio::error::eof) throw Error(ErrClosed);
    if (result) throw Error(result.message());
    return count;
  }

  // Declared before socket_, which refers to it, so that it is built first and destroyed last.
  asio::io_context io_;
  tcp::socket socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace

std::unique_ptr<Conn> dial(std::string_view address, std::chrono::milliseconds timeout) {
  auto conn = std::make_unique<TcpConn>();
  conn->connect(address, timeout);
  return conn;
}

Listener::Listener(std::string_view ip, int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw errorf("listening on {}:{}: {}", ip, port, std::strerror(errno));
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string host(ip);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, 64) != 0) {
    // Saved because close() may overwrite errno. The destructor does not run when a constructor
    // throws, so the descriptor is closed here.
    int err = errno;
    ::close(fd_);
    throw errorf("listening on {}:{}: {}", ip, port, std::strerror(err));
  }
  // For port 0 the kernel picks a free port; this reads back the one in use.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() { ::close(fd_); }

void Listener::close() {
  // Set before the shutdown wakes accept(), which reads it to tell a stop from a failure. The
  // descriptor itself is left to the destructor, so its number cannot be reused under a waiting
  // accept().
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

NewConn Listener::accept() {
  for (;;) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // A connection that went away before it was taken is not the listener's failure.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (closed_) throw Error(ErrListenerClosed);
      throw errorf("accepting: {}", std::strerror(errno));
    }
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return {std::make_unique<TcpConn>(fd), std::string(host) + ":" + std::to_string(ntohs(a.sin_port))};
  }
}

}  // namespace sv::dicomnet
