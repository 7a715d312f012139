// The HTTP server: its listener, I/O threads and shutdown, and what its connections of either
// stream type share. The connections themselves are built in server_plain.cpp and server_tls.cpp.
#include "http/server_impl.hpp"

#include <cstring>
#include <ctime>
#include <exception>

#include "core/error.hpp"
#include "core/time.hpp"

namespace sv::http {

namespace {

// "Date" in the IMF-fixdate form, formatted once a second per thread.
const std::string& httpDate() {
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

std::string serializeHead(unsigned version, const Response& res, bool keepAlive) {
  int status = res.status();
  bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
  std::size_t size = 128;  // status line, Date, Content-Length, Connection
  for (auto& f : res.headers) size += f.name.size() + f.value.size() + 4;
  std::string out;
  out.reserve(size);
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(status)).push_back(' ');
  out.append(bhttp::obsolete_reason(static_cast<bhttp::status>(status))).append("\r\n");
  bool hasDate = false;
  for (auto& f : res.headers) {
    if (!safeHeaderText(f.name) || !safeHeaderText(f.value) || equalFold(f.name, "Content-Length") ||
        equalFold(f.name, "Connection") || equalFold(f.name, "Transfer-Encoding"))
      continue;
    hasDate = hasDate || equalFold(f.name, "Date");
    out.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  if (!hasDate) out.append("Date: ").append(httpDate()).append("\r\n");
  if (!bodiless) out.append("Content-Length: ").append(std::to_string(res.body().size())).append("\r\n");
  if (!keepAlive)
    out.append("Connection: close\r\n");
  else if (version == 10)
    out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  return out;
}

void Server::Impl::accept() {
  auto& loop = *loops[next++ % loops.size()];
  acceptor.async_accept(asio::make_strand(loop), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (!acceptor.is_open() || stopping) return;
      logger.warn("accepting a connection failed", {{"error", ec.message()}});
    } else {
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

Server::~Server() {
  if (!impl_->threads.empty()) shutdown(std::chrono::milliseconds(0));
}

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

bool Server::shutdown(std::chrono::milliseconds timeout) {
  auto& s = *impl_;
  s.stopping = true;
  asio::post(s.io, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
  });
  auto each = [&s](auto member) {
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
  if (s.workers) s.workers->join();
  s.work.clear();
  s.io.stop();
  for (auto& loop : s.loops) loop->stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  return clean;
}

}  // namespace sv::http
