#pragma once
// The HTTP/1.1 server. Asio I/O threads accept, read and write and never block; every request
// runs its handler on a worker pool, because SQLite, libpq and bcrypt block. The handler's answer
// is buffered and written back by the connection's own I/O strand.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/log.hpp"
#include "http/message.hpp"

namespace sv::http {

struct ServerOptions {
  std::string address = "0.0.0.0:8080";  // "host:port"; port 0 picks a free one
  std::chrono::milliseconds readHeaderTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  // A request body is read to its end within this time.
  std::chrono::milliseconds readBodyTimeout = std::chrono::minutes(5);
  std::size_t maxHeaderBytes = 1 << 20;
  // The largest body any route takes; routes refuse smaller limits of their own.
  std::size_t maxBodyBytes = 64 << 20;
  unsigned ioThreads = 0;  // 0: one per core
  unsigned workers = 32;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options, Logger logger);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listener. Throws "listening on %s: %w" when the address cannot be bound.
  void listen();
  // The bound address, "ip:port".
  std::string address() const;
  // Starts the I/O threads; returns at once.
  void start();
  // Stops accepting, closes idle connections, lets requests in progress finish and answer within
  // `timeout`, then closes what is left. Returns true when everything ended in time.
  bool shutdown(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sv::http
