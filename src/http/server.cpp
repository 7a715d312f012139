// The HTTP server: its listener, I/O threads and shutdown, and what its connections of either
// stream type share. The connections themselves are built in server_plain.cpp and server_tls.cpp.
#include "http/server_impl.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>

#include "core/error.hpp"
#include "core/time.hpp"

namespace sv::http {

namespace {

// "Date" in the IMF-fixdate form, formatted once a second per thread.
const std::string& httpDate() {
  // Per-thread state needs no lock. The reference returned holds good until the same thread calls
  // again in a later second.
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    text = HTTPDate(Time{std::chrono::seconds(now)});
    last = now;
  }
  return text;
}

std::pair<std::string, std::string> splitHostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) throw errorf("address {} has no port", quote(addr));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  return {host, port};
}

bool safeHeaderText(std::string_view s) {
  return !std::memchr(s.data(), '\r', s.size()) && !std::memchr(s.data(), '\n', s.size());
}

// Runs an I/O loop until it is stopped. What a completion throws ends the connection it
// belonged to (its state unwinds with it), never the loop or the process.
void runLoop(asio::io_context& io, const Logger& log) {
  for (;;) {
    try {
      // run() may be entered again after an exception without a restart, and the other
      // connections' pending work is still queued.
      io.run();
      return;
    } catch (const std::exception& e) {
      log.error("a connection ended on a fault", {{"error", e}});
    } catch (...) {
      log.error("a connection ended on a fault", {{"error", "a non-standard exception"}});
    }
  }
}

}  // namespace

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

void serializeHead(std::string& out, unsigned version, const Response& res, bool keepAlive) {
  int status = res.status();
  bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
  std::size_t size = 128;  // status line, Date, Content-Length, Connection
  for (auto& f : res.headers) size += f.name.size() + f.value.size() + 4;
  if (res.fixed) size += res.fixed->block().size();
  out.clear();
  out.reserve(size);
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(status)).push_back(' ');
  out.append(bhttp::obsolete_reason(static_cast<bhttp::status>(status))).append("\r\n");
  bool hasDate = false;
  for (auto& f : res.headers) {
    // Length, connection and coding are written below from the real body, so a handler's own
    // values are dropped; a second, differing length would make the client misread where the
    // answer ends.
    if (!safeHeaderText(f.name) || !safeHeaderText(f.value) || equalFold(f.name, "Content-Length") ||
        equalFold(f.name, "Connection") || equalFold(f.name, "Transfer-Encoding"))
      continue;
    hasDate = hasDate || equalFold(f.name, "Date");
    out.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  if (auto* fixed = res.fixed) {
    // In one piece unless the answer set one of them itself, which almost none does.
    auto own = [&](const Headers::Field& f) { return res.headers.get(f.name).has_value(); };
    if (std::none_of(fixed->fields().begin(), fixed->fields().end(), own)) {
      out.append(fixed->block());
    } else {
      for (auto& f : fixed->fields())
        if (!own(f)) out.append(f.name).append(": ").append(f.value).append("\r\n");
    }
  }
  if (!hasDate) out.append("Date: ").append(httpDate()).append("\r\n");
  // Statuses 1xx, 204 and 304 have no body and so no framing field. A stream of unknown length is
  // chunked for HTTP/1.1; HTTP/1.0 has no chunks, so the client learns the end from the close and
  // the caller must pass keepAlive as false.
  if (bodiless) {
  } else if (auto& st = res.streamed(); !st) {
    out.append("Content-Length: ").append(std::to_string(res.body().size())).append("\r\n");
  } else if (st->length) {
    out.append("Content-Length: ").append(std::to_string(*st->length)).append("\r\n");
  } else if (version != 10) {
    out.append("Transfer-Encoding: chunked\r\n");
  }
  // HTTP/1.1 connections persist unless told otherwise and HTTP/1.0 ones close, so only the
  // departure from the default is written.
  if (!keepAlive)
    out.append("Connection: close\r\n");
  else if (version == 10)
    out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
}

// Applies the route's body limit once the header is known and before the body is read, returning 0
// or the status to refuse with. Without a Content-Length, as with a chunked body, nothing is
// decided by size here and take() does the counting.
int RequestParser::admit(BodyLimit l) {
  limit = l;
  auto length = content_length();
  if (limit.spool) {
    if (length && *length > limit.bytes) return refusal = 413;
    try {
      file_ = BodyFile::create(spoolDir_);
    } catch (const std::exception&) {
      return refusal = 503;
    }
    req->bodyFile = file_;
    return 0;
  }
  if (!length) return 0;
  if (*length > limit.bytes && limit.refuse) return refusal = 413;
  // With a declared 300 bytes, a limit of 100 and no refusal, keep is 100 and cutAtLimit_ becomes
  // true. The budget is charged before the reserve, so memory is not taken that was not granted.
  auto keep = std::size_t(std::min<std::uint64_t>(*length, limit.bytes));
  if (!hold.grow(budget_, keep)) return refusal = 503;
  req->body.reserve(keep);
  cutAtLimit_ = *length > limit.bytes;
  return 0;
}

// `ec` stops the parser and `refusal` keeps the HTTP status the error code alone cannot tell.
void RequestParser::refuse(beast::error_code& ec, int status, bhttp::error why) {
  refusal = status;
  ec = why;
}

void RequestParser::on_request_impl(bhttp::verb verb, beast::string_view method, beast::string_view target, int v,
                                    beast::error_code&) {
  req->method.assign(method);
  req->target.assign(target);
  version = unsigned(v);
  head = verb == bhttp::verb::head;
}

void RequestParser::on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                                  beast::error_code& ec) {
  if (name.size() > MaxFieldBytes || value.size() > MaxFieldBytes) return refuse(ec, 431, bhttp::error::header_limit);
  if (f == bhttp::field::host) ++hosts_;
  if (f == bhttp::field::transfer_encoding) transferEncoding_ = true;
  req->headers.add(name, value);
}

void RequestParser::on_header_impl(beast::error_code& ec) {
  // A coding other than chunked last leaves the body's end unknown: reading on would take
  // the rest of the body for the next request (RFC 9112 6.3).
  if (transferEncoding_ && !chunked()) return refuse(ec, 400, bhttp::error::bad_transfer_encoding);
  if (hosts_ > 1 || (version >= 11 && hosts_ == 0)) return refuse(ec, 400, bhttp::error::bad_field);
}

std::size_t RequestParser::take(beast::string_view piece, beast::error_code& ec) {
  if (file_) {
    if (piece.size() > limit.bytes - file_->size()) {
      refuse(ec, 413, bhttp::error::body_limit);
      return 0;
    }
    // A disk that is full is the server's trouble, not the client's.
    if (!file_->append(piece)) {
      refuse(ec, 507, bhttp::error::body_limit);
      return 0;
    }
    return piece.size();
  }
  auto& body = req->body;
  std::size_t room = limit.bytes - body.size();
  if (piece.size() > room) {
    if (limit.refuse) {
      refuse(ec, 413, bhttp::error::body_limit);
      return 0;
    }
    // With a limit of 100, 90 bytes held and a piece of 30, ten are kept, the body reaches 100 and
    // the parse ends below with 10 returned.
    piece = piece.substr(0, room);
    cutAtLimit_ = true;
  }
  // A declared length was charged in admit; a chunked body is charged as it grows. Holding 4096
  // with 4000 used, a piece of 200 asks for 104 more.
  if (body.size() + piece.size() > hold.bytes() && !hold.grow(budget_, body.size() + piece.size() - hold.bytes())) {
    refuse(ec, 503, bhttp::error::body_limit);
    return 0;
  }
  body.append(piece.data(), piece.size());
  // Past the limit nothing more is read: the request goes on with what it has.
  if (cutAtLimit_ && body.size() == limit.bytes) {
    req->bodyCut = true;
    // The same error code as a refusal, but `refusal` is not set here: bodyCut marks a deliberate
    // stop.
    ec = bhttp::error::body_limit;
  }
  return piece.size();
}

void Server::Impl::accept() {
  // Connections go to the loops in turn, so start() must have filled `loops` before the first
  // accept.
  auto& loop = *loops[next++ % loops.size()];
  acceptor.async_accept(asio::make_strand(loop), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (!acceptor.is_open() || stopping) return;
      logger.warn("accepting a connection failed", {{"error", ec.message()}});
    } else {
      // The error-code form is used since a throw would skip the accept() at the end, and no
      // further connection would be taken.
      socket.set_option(tcp::no_delay(true), ec);
      if (ssl)
        serveTLS(std::move(socket));
      else
        servePlain(std::move(socket));
    }
    accept();
  });
}

Server::Server(Handler handler, ServerOptions options, Logger logger)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options), std::move(logger))) {}

// No threads means never started or already shut down. Otherwise connections not yet finished are
// closed by force without a wait.
Server::~Server() {
  if (!impl_->threads.empty()) shutdown(std::chrono::milliseconds(0));
}

// Call before start(), whose accept needs an open acceptor. TLS is loaded first, so a bad
// certificate fails before a port is taken.
void Server::listen() {
  auto& o = impl_->options;
  if (o.tls) {
    try {
      auto& ctx = impl_->ssl.emplace(asio::ssl::context::tls_server);
      ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                      asio::ssl::context::single_dh_use);
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
      ctx.use_certificate_chain(asio::buffer(o.tls->certificatePEM));
      ctx.use_private_key(asio::buffer(o.tls->keyPEM), asio::ssl::context::pem);
    } catch (const boost::system::system_error& e) {
      impl_->ssl.reset();
      throw wrap(std::runtime_error(e.code().message()), "loading the TLS certificate");
    }
  }
  try {
    auto [host, port] = splitHostPort(o.address);
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(host, port, tcp::resolver::passive);
    tcp::endpoint ep = *results.begin();
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    beast::error_code ignore;
    // Closed so that a later listen() can open it again.
    impl_->acceptor.close(ignore);
    throw wrap(std::runtime_error(e.code().message()), fmt::format("listening on {}", o.address));
  }
}

std::string Server::address() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

void Server::start() {
  auto& o = impl_->options;
  unsigned n = o.ioThreads ? o.ioThreads : std::max(1u, std::thread::hardware_concurrency());
  impl_->workers.emplace(o.workers);
  // The guards keep run() from returning while a loop has nothing to do.
  impl_->work.push_back(asio::make_work_guard(impl_->io));
  for (unsigned i = 0; i < n; ++i) {
    impl_->loops.push_back(std::make_unique<asio::io_context>(1));
    impl_->work.push_back(asio::make_work_guard(*impl_->loops.back()));
  }
  impl_->accept();
  impl_->threads.emplace_back([this] { runLoop(impl_->io, impl_->logger); });
  for (auto& loop : impl_->loops)
    impl_->threads.emplace_back([this, l = loop.get()] { runLoop(*l, impl_->logger); });
}

// `stopping` is set before the acceptor closes, so the pending accept ends instead of rearming.
// The close is posted because the acceptor belongs to its loop's thread. Do not call this from one
// of the I/O threads: the join below would wait for itself.
bool Server::shutdown(std::chrono::milliseconds timeout) {
  auto& s = *impl_;
  s.stopping = true;
  asio::post(s.io, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
  });
  auto each = [&s](auto member) {
    // Callbacks are copied under the lock and run after it is released, so one that takes s.mu
    // itself does not deadlock.
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(s.mu);
      for (auto& [key, e] : s.connections) fns.push_back(e.*member);
    }
    for (auto& f : fns) f();
  };
  each(&Impl::Entry::stop);
  bool clean;
  {
    std::unique_lock lock(s.mu);
    clean = s.drained.wait_for(lock, timeout, [&] { return s.connections.empty(); });
  }
  if (!clean) {
    s.base.second();  // work still running fails at its next database call
    each(&Impl::Entry::forceClose);
  }
  // Workers finish while the loops still run, so a job waiting on its connection's loop can
  // complete; stopping the loops first could leave this join waiting forever.
  if (s.workers) s.workers->join();
  s.work.clear();
  s.io.stop();
  for (auto& loop : s.loops) loop->stop();
  for (auto& t : s.threads) t.join();
  // Emptied so the destructor does not shut down twice.
  s.threads.clear();
  return clean;
}

}  // namespace sv::http
