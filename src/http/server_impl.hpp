#pragma once
// The HTTP server's insides, shared by server.cpp and by the two files that build its
// connections, one per stream type (plain TCP, TLS), so that each builds apart and in parallel.
// Nothing else includes this: it is what keeps Beast and Asio out of the rest of the program.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <future>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/error.hpp"
#include "http/respond.hpp"
#include "http/server.hpp"
#include "http/spool.hpp"
#include "http/workers.hpp"

namespace sv::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// "ip:port", with an IPv6 address in brackets.
std::string endpointText(const tcp::endpoint& ep);

// The status line and header block of an answer, in place of what `out` held (a connection
// keeps one buffer for all its answers). Fields whose name or value would break the header block
// (a CR or LF) are left out rather than sent.
void serializeHead(std::string& out, unsigned version, const Response& res, bool keepAlive);

// The bytes held in request bodies across the server, under a cap.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t cap) : cap_(cap) {}

  // Bytes taken from the budget, given back when it ends.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
    Hold& operator=(Hold&& o) noexcept {
      std::swap(budget_, o.budget_);
      std::swap(bytes_, o.bytes_);
      return *this;
    }
    ~Hold() {
      if (budget_) budget_->held_.fetch_sub(bytes_, std::memory_order_relaxed);
    }
    std::size_t bytes() const { return bytes_; }
    // False when the budget has no room for `more`.
    bool grow(BodyBudget& budget, std::size_t more) {
      auto now = budget.held_.load(std::memory_order_relaxed);
      do {
        if (more > budget.cap_ - now) return false;
      } while (!budget.held_.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
      budget_ = &budget;
      bytes_ += more;
      return true;
    }

   private:
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

 private:
  std::size_t cap_;
  std::atomic<std::size_t> held_{0};
};

// The most a field name or value may hold: what the websocket handshake's header type takes, so
// that every request read can also be upgraded.
constexpr std::size_t MaxFieldBytes = 65533;

// Reads a request straight into a Request: its fields, and its body no further than its route's
// limit and the server's budget allow. Whatever it refuses sets the status to answer with. Its
// rules are built in server.cpp, the connections' files holding only Beast's side of it.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(BodyBudget& budget, const std::filesystem::path& spoolDir) : budget_(budget), spoolDir_(spoolDir) {
    body_limit(boost::none);
  }

  std::shared_ptr<Request> req = std::make_shared<Request>();
  BodyBudget::Hold hold;
  int refusal = 0;  // the status of a request refused while reading it
  unsigned version = 11;
  bool head = false;

  // Once the header is read, before any of the body: the body's limit. A declared length past
  // it, or past the budget's room, is refused at once; the status to answer, or 0.
  int admit(BodyLimit l);
  bool spooled() const noexcept { return limit.spool; }
  std::string_view tooLarge() const noexcept { return limit.tooLarge; }

 private:
  void refuse(beast::error_code& ec, int status, bhttp::error why);
  void on_request_impl(bhttp::verb verb, beast::string_view method, beast::string_view target, int v,
                       beast::error_code&) override;
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, beast::error_code& ec) override;
  void on_header_impl(beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view piece, beast::error_code& ec) override { return take(piece, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, beast::error_code& ec) override {
    return take(piece, ec);
  }
  void on_finish_impl(beast::error_code&) override {}
  std::size_t take(beast::string_view piece, beast::error_code& ec);

  BodyBudget& budget_;
  const std::filesystem::path& spoolDir_;
  std::shared_ptr<BodyFile> file_;
  BodyLimit limit;
  unsigned hosts_ = 0;
  bool transferEncoding_ = false;
  bool cutAtLimit_ = false;
};

struct Server::Impl {
  Impl(Handler h, ServerOptions o, Logger l) : handler(std::move(h)), options(std::move(o)), logger(std::move(l)) {}

  Handler handler;
  ServerOptions options;
  Logger logger;
  // One context per I/O thread for the connections, and the acceptor's context: a connection
  // lives on one thread, so its steps never wake another thread inside Asio. The loops go last:
  // an accept still queued on the acceptor's context when it stops holds a socket of one of them.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  asio::io_context io{1};
  std::size_t next = 0;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<WorkerPool> workers;
  BodyBudget bodies{options.maxHeldBodyBytes};
  std::filesystem::path spoolDir =
      options.spoolDir.empty() ? std::filesystem::temp_directory_path() : options.spoolDir;
  std::optional<asio::ssl::context> ssl;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  // Cancelled when shutdown gives up waiting, so that work still running fails fast.
  std::pair<Ctx, std::function<void()>> base = Ctx().withCancel();

  // Open connections, each with its way to be asked to stop and to be closed.
  struct Entry {
    std::function<void()> stop, forceClose;
  };
  std::mutex mu;
  std::condition_variable drained;
  std::map<const void*, Entry> connections;

  void accept();
  // Serve an accepted connection over plain TCP or over TLS; each is built in its own file.
  void servePlain(tcp::socket socket);
  void serveTLS(tcp::socket socket);
  void add(const void* key, Entry e) {
    std::lock_guard lock(mu);
    connections.emplace(key, std::move(e));
  }
  void remove(const void* key) {
    std::lock_guard lock(mu);
    connections.erase(key);
    if (connections.empty()) drained.notify_all();
  }
};

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
  static constexpr bool plain = std::is_same_v<Stream, beast::tcp_stream>;

 public:
  template <class... A>
  Connection(Server::Impl& server, tcp::socket socket, A&&... streamArgs)
      : server_(server), stream_(std::move(socket), std::forward<A>(streamArgs)...) {
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
    // The worker's writes must never wait on the socket.
    if constexpr (plain) tcpStream().socket().non_blocking(true, ec);
  }
  ~Connection() { server_.remove(this); }
  Connection(const Connection&) = delete;

  void start() {
    std::weak_ptr<Connection> weak = this->shared_from_this();
    server_.add(this, {[weak] {
                         if (auto c = weak.lock()) c->onStrand([c] { c->stop(); });
                       },
                       [weak] {
                         if (auto c = weak.lock()) c->onStrand([c] { c->close(); });
                       }});
    onStrand([self = this->shared_from_this()] {
      if constexpr (plain) {
        self->readHeader();
      } else {
        beast::get_lowest_layer(self->stream_).expires_after(self->server_.options.readHeaderTimeout);
        self->stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
          if (ec) return self->close();
          self->readHeader();
        });
      }
    });
  }

 private:
  auto& tcpStream() { return beast::get_lowest_layer(stream_); }

  template <class F>
  void onStrand(F&& f) {
    asio::dispatch(tcpStream().get_executor(), std::forward<F>(f));
  }

  // Asked to stop by shutdown: an idle connection closes now, a busy one after its answer.
  void stop() {
    std::lock_guard lock(window_);
    if (!busy_) close();
  }

  // The end of a connection whose request was not read to its end: stop sending, then throw
  // away what the client still sends for a moment before closing, so that the close does not
  // reset the connection before the client has read the answer.
  void closeUnread() {
    beast::error_code ec;
    tcpStream().socket().shutdown(tcp::socket::shutdown_send, ec);
    tcpStream().expires_after(std::chrono::seconds(2));
    drain(0);
  }

  void drain(std::size_t thrown) {
    if (closed_ || thrown > (4 << 20)) return close();
    tcpStream().async_read_some(asio::buffer(scratch_), [self = this->shared_from_this(), thrown](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->drain(thrown + n);
    });
  }

  // After the last answer.
  void closeAfterAnswer() { unread_ ? closeUnread() : close(); }

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    tcpStream().socket().shutdown(tcp::socket::shutdown_both, ec);
    tcpStream().close();
  }

  void readHeader() {
    if (server_.stopping || closed_) return close();
    // Between requests a keep-alive connection may stay quiet for the idle time; once the next
    // request starts, its header must arrive within the read-header time.
    if (first_ || buffer_.size() > 0) {
      first_ = false;
      parser_.emplace(server_.bodies, server_.spoolDir);
      parser_->header_limit(static_cast<std::uint32_t>(server_.options.maxHeaderBytes));
      parser_->req->remoteAddr = remote_;
      parser_->req->tls = !plain;
      tcpStream().expires_after(server_.options.readHeaderTimeout);
      bhttp::async_read_header(stream_, buffer_, *parser_,
                               [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
      return;
    }
    tcpStream().expires_after(server_.options.idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->readHeader();
    });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return failRead(ec);
    auto& req = *parser_->req;
    if (!req.parseTarget()) return refuse(400);
    if (parser_->is_done()) return dispatch();
    auto& o = server_.options;
    BodyLimit limit = o.bodyLimits ? o.bodyLimits(req.method, req.path) : BodyLimit{};
    // What is held is held in memory: a larger allowance is refused, never silently cut.
    if (limit.bytes > o.maxBodyBytes && !limit.spool) limit = {o.maxBodyBytes, true};
    if (limit.checked && o.headerCheck) return check(limit);
    startBody(limit);
  }

  // The route's check, on a worker since it may read the database. Nothing is read meanwhile.
  void check(BodyLimit limit) {
    tcpStream().expires_never();
    parser_->req->ctx = server_.base.first;
    server_.workers->post([self = this->shared_from_this(), limit] {
      auto res = std::make_shared<Response>();
      try {
        self->server_.options.headerCheck(*self->parser_->req, *res);
      } catch (...) {  // the router's recovery layer answers faults; this is the last line behind it
        *res = Response();
        res->writeHeader(500);
      }
      self->onStrand([self, res, limit] {
        if (self->closed_) return;
        if (res->written()) return self->answerUnread(*res);
        self->tcpStream().expires_after(self->server_.options.readHeaderTimeout);
        self->startBody(limit);
      });
    });
  }

  void startBody(BodyLimit limit) {
    auto& req = *parser_->req;
    if (int status = parser_->admit(limit)) return refuse(status);
    if (bhttp::token_list(req.headers.get("Expect").value_or("")).exists("100-continue")) {
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(cont), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->spooled()) return readSpooled();
    tcpStream().expires_after(server_.options.readBodyTimeout);
    bhttp::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec && !self->parser_->req->bodyCut) return self->failRead(ec);
      self->dispatch();
    });
  }

  // A body on its way to disk, step by step, each step within the read-header time.
  void readSpooled() {
    if (parser_->is_done()) {
      buffer_.shrink_to_fit();  // the room below stays with a connection that may never spool again
      return dispatch();
    }
    // Beast reads as much as the buffer has room for, up to 64 KiB: room for that, or gigabytes
    // arrive in the few kilobytes the header left.
    if (buffer_.capacity() - buffer_.size() < (64 << 10)) buffer_.reserve(buffer_.size() + (64 << 10));
    tcpStream().expires_after(server_.options.readHeaderTimeout);
    bhttp::async_read_some(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->failRead(ec);
      self->readSpooled();
    });
  }

  // A request that could not be read: answer what the client can act on, then close.
  void failRead(beast::error_code ec) {
    if (parser_->refusal) return refuse(parser_->refusal);
    if (ec == bhttp::error::header_limit) return refuse(431);
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
      return refuse(400);
    close();
  }

  // Answers a request the server will not pass on, with the security headers every answer
  // carries.
  void refuse(int status) {
    Response res;
    if (server_.options.answerHeaders) server_.options.answerHeaders(*parser_->req, res);
    if (status == 413 && !parser_->tooLarge().empty())
      writeError(res, status, parser_->tooLarge());
    else
      res.writeHeader(status);
    answerUnread(res);
  }

  // An answer given before the request was read to its end, then the close: what the client sent
  // after it cannot be trusted to frame a request.
  void answerUnread(const Response& res) {
    serializeHead(head_, 11, res, false);
    head_.append(res.body());
    tcpStream().expires_after(std::chrono::seconds(10));
    unread_ = true;
    asio::async_write(stream_, asio::buffer(head_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->closeUnread();
    });
  }

  void dispatch() {
    tcpStream().expires_never();
    busy_ = true;
    auto req = std::move(parser_->req);
    req->ctx = server_.base.first;
    auto* pool = &*server_.workers;
    req->offload = [pool](std::function<void()> fn) { pool->post(std::move(fn)); };
    // The rest of a cut body is never read, so nothing after it can be read as a request.
    keepAlive_ = parser_->keep_alive() && !req->bodyCut;
    unread_ = req->bodyCut;
    version_ = parser_->version;
    headRequest_ = parser_->head;
    auto res = std::make_shared<Response>();
    // The body's bytes count against the budget until its handler is done.
    held_ = std::move(parser_->hold);
    if (auto& atOnce = server_.options.atOnce; atOnce && atOnce(req->method, req->path)) {
      req->ioThread = true;
      answer(*req, *res, server_.handler);
      req->ioThread = false;
      // What is left to wait for, and an answer written in pieces (each waits on the socket), go
      // to a worker; the rest is written from here.
      if (!res->onWorker && !res->streamed()) {
        held_ = {};
        return finish(res);
      }
    }
    pool->post([self = this->shared_from_this(), req, res] {
      if (auto rest = std::move(res->onWorker))
        self->answer(*req, *res, [&rest](Request&, Response& r) { rest(r); });
      else if (!res->streamed())  // not already answered on the I/O thread
        self->answer(*req, *res, self->server_.handler);
      self->held_ = {};
      self->finish(res);
    });
  }

  // The handler's answer, or 500 for one that throws.
  template <class F>
  void answer(Request& req, Response& res, F&& handler) {
    try {
      handler(req, res);
    } catch (const std::exception& e) {
      // The router's recovery layer answers faults; this is the last line behind it.
      server_.logger.error("handler fault", {{"error", e}, {"path", req.path}});
      res = Response();
      res.writeHeader(500);
    } catch (...) {
      res = Response();
      res.writeHeader(500);
    }
  }

  // On the worker, once the handler has answered.
  void finish(const std::shared_ptr<Response>& res) {
    if (res->takeover) {
      onStrand([self = this->shared_from_this(), res] {
        // The handler owns the connection from here on and answers on it itself.
        self->busy_ = false;
        self->closed_ = true;
        // A connection taken over is no longer the server's to wait for at shutdown.
        self->server_.remove(self.get());
        auto takeover = std::move(res->takeover);
        takeover(std::shared_ptr<void>(self, &self->stream_));
      });
      return;
    }
    if (res->streamed()) return writeStreamed(res);
    if constexpr (plain) {
      std::lock_guard lock(window_);
      if (closed_) return;
      writeNow(res);
    } else {
      onStrand([self = this->shared_from_this(), res] { self->send(res); });
    }
  }

  // On the worker: writes through the strand and waits, so that a piece is sent before the next
  // is made and the answer holds one piece at a time. A client that stops reading for the idle
  // time, or a shutdown that gives up, fails the wait.
  beast::error_code writeAndWait(std::array<asio::const_buffer, 3> bufs) {
    std::promise<beast::error_code> done;
    auto written = done.get_future();
    onStrand([this, &bufs, &done] {
      if (closed_) return done.set_value(asio::error::operation_aborted);
      tcpStream().expires_after(server_.options.idleTimeout);
      asio::async_write(stream_, bufs, [&done](beast::error_code ec, std::size_t) { done.set_value(ec); });
    });
    return written.get();
  }

  // A streamed answer: its head, then the writer's pieces gathered into sends of up to 256 KiB
  // (chunks when the length is not known), then the last chunk. A writer that fails before
  // anything was sent is answered 500 instead.
  void writeStreamed(const std::shared_ptr<Response>& res) {
    constexpr std::size_t Piece = 256 << 10;
    auto& st = *res->streamed();
    bool chunked = !st.length && version_ != 10 && !headRequest_;
    // Without a length or chunks, only the close tells the client where the body ends.
    bool keep = keepAlive_ && !server_.stopping && (st.length || chunked || headRequest_);
    serializeHead(head_, version_, *res, keep);
    std::string piece, frame;
    piece.reserve(Piece);
    bool headSent = false;
    std::uint64_t total = 0;
    auto flush = [&](bool last) {
      frame.clear();
      if (!headSent) frame = head_;
      if (chunked && !piece.empty()) frame += fmt::format("{:x}\r\n", piece.size());
      std::string_view tail;
      if (chunked) tail = piece.empty() ? (last ? "0\r\n\r\n" : "") : (last ? "\r\n0\r\n\r\n" : "\r\n");
      auto ec = writeAndWait({asio::buffer(frame), asio::buffer(piece), asio::buffer(tail.data(), tail.size())});
      headSent = true;
      piece.clear();
      if (ec) throw Error("the client went away");
    };
    bool whole = false;
    try {
      if (!headRequest_) {
        st.write([&](std::string_view bytes) {
          total += bytes.size();
          // More than the length sent would be read as the start of the next answer.
          if (st.length && total > *st.length) throw Error("a streamed answer longer than its length");
          while (!bytes.empty()) {
            auto n = std::min(bytes.size(), Piece - piece.size());
            piece.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            if (piece.size() == Piece) flush(false);
          }
        });
        if (st.length && total != *st.length) throw Error("a streamed answer shorter than its length");
      }
      flush(true);
      whole = true;
    } catch (const std::exception& e) {
      server_.logger.warn("a streamed answer ended short", {{"error", e}});
      if (!headSent) {
        Response failed;
        failed.writeHeader(500);
        serializeHead(head_, version_, failed, false);
        writeAndWait({asio::buffer(head_), asio::const_buffer(), asio::const_buffer()});
      }
    }
    onStrand([self = this->shared_from_this(), keep = keep && whole] {
      if (keep) return self->afterWrite({}, true);
      std::lock_guard lock(self->window_);
      self->busy_ = false;
      self->close();
    });
  }

  // Plain connections, on the worker while the connection has no operation pending: write what
  // the socket takes without waiting; the rest, if any, goes out asynchronously.
  void writeNow(const std::shared_ptr<Response>& res) {
    bool keep = keepAlive_ && !server_.stopping;
    serializeHead(head_, version_, *res, keep);
    std::string_view body = headRequest_ ? std::string_view{} : res->body();
    auto& sock = tcpStream().socket();
    beast::error_code ec;
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::buffer(body.data(), body.size())};
    std::size_t total = head_.size() + body.size(), done = 0;
    for (;;) {
      beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(bufs);
      rest.consume(done);
      auto n = sock.write_some(rest, ec);
      done += n;
      if (ec || done == total) break;
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return close();
    if (done == total) {
      busy_ = false;
      if (!keep) return closeAfterAnswer();
      return readHeader();
    }
    auto rest = std::make_shared<beast::buffers_suffix<std::array<asio::const_buffer, 2>>>(bufs);
    rest->consume(done);
    tcpStream().expires_after(server_.options.idleTimeout);
    asio::async_write(stream_, *rest, [self = this->shared_from_this(), res, rest, keep](beast::error_code ec, std::size_t) {
      self->afterWrite(ec, keep);
    });
  }

  // On the strand: the whole answer written asynchronously (TLS connections, and early refusals).
  void send(const std::shared_ptr<Response>& res) {
    bool keep = keepAlive_ && !server_.stopping;
    serializeHead(head_, version_, *res, keep);
    std::string_view body = headRequest_ ? std::string_view{} : res->body();
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::buffer(body.data(), body.size())};
    tcpStream().expires_after(server_.options.idleTimeout);
    asio::async_write(stream_, bufs, [self = this->shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
      self->afterWrite(ec, keep);
    });
  }

  void afterWrite(beast::error_code ec, bool keep) {
    std::lock_guard lock(window_);
    busy_ = false;
    if (ec || server_.stopping) return close();
    if (!keep) return closeAfterAnswer();
    readHeader();
  }

  Server::Impl& server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  BodyBudget::Hold held_;  // the body of the request its handler has
  std::string remote_;
  std::string head_;  // the status line and fields of the answer being written, its room kept
  // Held by a worker while it writes and starts the next read, and by stop(), so that a stop
  // never meets the worker on the same socket.
  std::mutex window_;
  std::array<char, 16384> scratch_;  // what a closing connection throws away
  bool unread_ = false;              // the request's body was not read to its end
  bool first_ = true;
  bool busy_ = false;
  bool closed_ = false;
  bool keepAlive_ = true;
  bool headRequest_ = false;
  unsigned version_ = 11;
};

}  // namespace sv::http
