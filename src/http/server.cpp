// The only translation unit of the HTTP server that includes Beast and Asio.
#include "http/server.hpp"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/error.hpp"

namespace sv::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// "Date" in the IMF-fixdate form, formatted once a second.
std::string httpDate() {
  static std::mutex mu;
  static std::time_t last = 0;
  static std::string text;
  std::time_t now = std::time(nullptr);
  std::lock_guard lock(mu);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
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

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

class Connection;

struct Server::Impl {
  Impl(Handler h, ServerOptions o, Logger l) : handler(std::move(h)), options(std::move(o)), logger(std::move(l)) {}

  Handler handler;
  ServerOptions options;
  Logger logger;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<asio::thread_pool> workers;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  // Cancelled when shutdown gives up waiting, so that work still running fails fast.
  std::pair<Ctx, std::function<void()>> base = Ctx().withCancel();

  std::mutex mu;
  std::condition_variable drained;
  std::set<Connection*> connections;

  void accept();
  void add(Connection* c) {
    std::lock_guard lock(mu);
    connections.insert(c);
  }
  void remove(Connection* c) {
    std::lock_guard lock(mu);
    connections.erase(c);
    if (connections.empty()) drained.notify_all();
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
    server_.add(this);
  }
  ~Connection() { server_.remove(this); }

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

  // Called by shutdown on the connection's strand: an idle connection closes now, a busy one
  // after its answer.
  void stop() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->close();
    });
  }
  void forceClose() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  void readHeader() {
    if (server_.stopping) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.maxHeaderBytes));
    parser_->body_limit(server_.options.maxBodyBytes);
    // Between requests a keep-alive connection may stay quiet for the idle time; once the
    // next request starts, its header must arrive within the read-header time.
    if (first_ || buffer_.size() > 0) {
      first_ = false;
      stream_.expires_after(server_.options.readHeaderTimeout);
      bhttp::async_read_header(stream_, buffer_, *parser_,
                               [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
      return;
    }
    stream_.expires_after(server_.options.idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->readHeader();
    });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return failRead(ec);
    auto& h = parser_->get();
    if (bhttp::token_list(h[bhttp::field::expect]).exists("100-continue") && !parser_->is_done()) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, h.version());
      bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    stream_.expires_after(server_.options.readBodyTimeout);
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->failRead(ec);
      self->stream_.expires_never();
      self->dispatch();
    });
  }

  // A request that could not be read: answer what the client can act on, then close.
  void failRead(beast::error_code ec) {
    int status = 0;
    if (ec == bhttp::error::body_limit)
      status = 413;
    else if (ec == bhttp::error::header_limit)
      status = 431;
    else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category())
      status = 400;
    if (!status || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return close();
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(status), 11);
    res->set(bhttp::field::connection, "close");
    res->prepare_payload();
    stream_.expires_after(std::chrono::seconds(10));
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) { self->close(); });
  }

  void dispatch() {
    busy_ = true;
    auto msg = parser_->release();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    for (auto& f : msg) req->headers.add(f.name_string(), f.value());
    req->body = std::move(msg.body());
    req->remoteAddr = remote_;
    req->ctx = server_.base.first;
    keepAlive_ = msg.keep_alive();
    version_ = msg.version();
    head_ = msg.method() == bhttp::verb::head;
    auto res = std::make_shared<Response>();
    if (!req->parseTarget()) {
      res->writeHeader(400);
      return send(std::move(res));
    }
    asio::post(*server_.workers, [self = shared_from_this(), req, res] {
      try {
        self->server_.handler(*req, *res);
      } catch (const std::exception& e) {
        // The router's recovery layer answers faults; this is the last line behind it.
        self->server_.logger.error("handler fault", {{"error", e}, {"path", req->path}});
        *res = Response();
        res->writeHeader(500);
      } catch (...) {
        *res = Response();
        res->writeHeader(500);
      }
      asio::post(self->stream_.get_executor(), [self, res] { self->send(res); });
    });
  }

  void send(std::shared_ptr<Response> res) {
    if (res->takeover) {
      // The handler owns the connection from here; it answers on it itself.
      busy_ = false;
      auto takeover = std::move(res->takeover);
      takeover(std::shared_ptr<void>(shared_from_this(), &stream_));
      return;
    }
    bool keep = keepAlive_ && !server_.stopping;
    int status = res->status();
    auto body = res->body();
    bool noBody = head_ || status == 204 || status == 304 || (status >= 100 && status < 200);
    auto out = std::make_shared<bhttp::response<bhttp::span_body<const char>>>();
    out->version(version_);
    out->result(static_cast<unsigned>(status));
    for (auto& f : res->headers) out->insert(f.name, f.value);
    if (!res->headers.get("Date")) out->set(bhttp::field::date, httpDate());
    if (noBody) {
      if (head_ && status != 204 && status != 304) out->content_length(body.size());
    } else {
      out->body() = beast::span<const char>(body.data(), body.size());
      out->prepare_payload();
    }
    out->keep_alive(keep);
    stream_.expires_after(server_.options.idleTimeout);
    if (noBody) {
      auto sr = std::make_shared<bhttp::response_serializer<bhttp::span_body<const char>>>(*out);
      bhttp::async_write_header(stream_, *sr, [self = shared_from_this(), out, sr, res, keep](beast::error_code ec, std::size_t) {
        self->afterWrite(ec, keep);
      });
      return;
    }
    bhttp::async_write(stream_, *out, [self = shared_from_this(), out, res, keep](beast::error_code ec, std::size_t) {
      self->afterWrite(ec, keep);
    });
  }

  void afterWrite(beast::error_code ec, bool keep) {
    busy_ = false;
    if (ec || !keep || server_.stopping) return close();
    readHeader();
  }

  Server::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remote_;
  bool first_ = true;
  bool busy_ = false;
  bool keepAlive_ = true;
  bool head_ = false;
  unsigned version_ = 11;
};

void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (!acceptor.is_open() || stopping) return;
      logger.warn("accepting a connection failed", {{"error", ec.message()}});
    } else {
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<Connection>(*this, std::move(socket))->start();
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
  impl_->work.emplace(impl_->io.get_executor());
  impl_->accept();
  for (unsigned i = 0; i < n; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

bool Server::shutdown(std::chrono::milliseconds timeout) {
  auto& s = *impl_;
  s.stopping = true;
  asio::post(s.io, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
  });
  std::vector<std::weak_ptr<Connection>> live;
  {
    std::lock_guard lock(s.mu);
    for (auto* c : s.connections) live.push_back(c->weak_from_this());
  }
  for (auto& w : live)
    if (auto c = w.lock()) c->stop();
  bool clean;
  {
    std::unique_lock lock(s.mu);
    clean = s.drained.wait_for(lock, timeout, [&] { return s.connections.empty(); });
  }
  if (!clean) {
    s.base.second();  // work still running fails at its next database call
    std::vector<std::weak_ptr<Connection>> rest;
    {
      std::lock_guard lock(s.mu);
      for (auto* c : s.connections) rest.push_back(c->weak_from_this());
    }
    for (auto& w : rest)
      if (auto c = w.lock()) c->forceClose();
  }
  if (s.workers) s.workers->join();
  s.work.reset();
  s.io.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  return clean;
}

}  // namespace sv::http
