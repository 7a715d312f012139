#pragma once
// The HTTP/1.1 server, plain or over TLS. Asio I/O threads accept and read and never block;
// every request runs its handler on a worker pool, because SQLite, libpq and bcrypt block, but
// for the few routes declared to answer at once, which run on the I/O thread. The
// handler's answer is buffered. On a plain connection the worker writes it at once without
// waiting (what the socket does not take at once is left to the I/O thread), which spares a hop
// between threads per request.
//
// Whatever a client sends ends at most its own connection: a header field over 64 KiB is 431, a
// request whose framing cannot be trusted (a transfer coding not ending in chunked, no Host or
// two from HTTP/1.1 on) is 400 and closes, and a body is held only up to its route's limit and
// within the budget for all bodies held at once.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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
  // Each route's body limit (none: every route holds the default BodyLimit).
  BodyLimits bodyLimits;
  // The most of one body held in memory: a route allowing more is refused with 413 past it.
  std::size_t maxBodyBytes = 64 << 20;
  // Where spooled bodies (BodyLimit::spool) are written, as unnamed files; none: the system's
  // temporary folder. A spooled body's read must progress within readHeaderTimeout at each step
  // rather than end within readBodyTimeout, since gigabytes take their time.
  std::filesystem::path spoolDir;
  // The most held in request bodies at once; a body that would pass it is answered 503.
  std::size_t maxHeldBodyBytes = 256 << 20;
  // Runs on a worker for a request to a `checked` route once its header is read, before any of
  // its body: an answer it writes is sent in place of the route's and the body is never read.
  Handler headerCheck;
  // The routes whose handler runs on the connection's own I/O thread, without the hop to a
  // worker, because nothing in it blocks (Request::ioThread); none when empty.
  std::function<bool(std::string_view method, std::string_view path)> atOnce;
  // Sets the security headers of the answers the server writes itself (400, 413, 431, 503).
  std::function<void(const Request&, Response&)> answerHeaders;
  unsigned ioThreads = 0;  // 0: one per core
  unsigned workers = 32;
  // Serves HTTPS (TLS 1.2 or newer) with this certificate chain and key, both PEM.
  struct TLS {
    std::string certificatePEM, keyPEM;
  };
  std::optional<TLS> tls;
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
