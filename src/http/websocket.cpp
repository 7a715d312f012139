// The websocket feed: the second and last translation unit that includes Beast.
#include "http/websocket.hpp"

#include <atomic>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include "core/error.hpp"
#include "realtime/hub.hpp"

namespace sv::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ws = beast::websocket;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host part of an origin ("https://clinic.local:8443" → "clinic.local:8443").
std::string originHost(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
  if (auto slash = origin.find('/'); slash != std::string_view::npos) origin = origin.substr(0, slash);
  return lower(origin);
}

bool tokenIn(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (equalFold(item, token)) return true;
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return false;
}

template <class Stream>
class Feed : public std::enable_shared_from_this<Feed<Stream>> {
 public:
  Feed(Stream&& s, FeedOptions o, std::shared_ptr<realtime::Client> client, std::function<void()> unregister,
       std::function<bool()> stillValid, std::function<void(std::function<void()>)> offload)
      : ws_(std::move(s)),
        options_(std::move(o)),
        client_(std::move(client)),
        unregister_(std::move(unregister)),
        stillValid_(std::move(stillValid)),
        offload_(std::move(offload)),
        ticker_(ws_.get_executor()),
        pongTimer_(ws_.get_executor()),
        writeTimer_(ws_.get_executor()) {}

  void start(bhttp::request<bhttp::empty_body> req, std::vector<std::pair<std::string, std::string>> headers) {
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    ws_.read_message_max(options_.readLimit);
    ws_.set_option(ws::stream_base::decorator([headers = std::move(headers)](ws::response_type& res) {
      for (auto& [k, v] : headers) res.set(k, v);
    }));
    auto self = this->shared_from_this();
    ws_.async_accept(req, [self](beast::error_code ec) {
      beast::get_lowest_layer(self->ws_).expires_never();
      if (ec) return self->end();
      // The stream keeps the callback, so it holds the feed weakly.
      std::weak_ptr<Feed> weak = self;
      self->ws_.control_callback([weak](ws::frame_type kind, beast::string_view) {
        auto f = weak.lock();
        if (f && kind == ws::frame_type::pong) {
          f->awaitingPong_ = false;
          f->pongTimer_.cancel();
        }
      });
      auto executor = self->ws_.get_executor();
      self->client_->Messages().OnReady([weak, executor] {
        asio::post(executor, [weak] {
          if (auto f = weak.lock()) f->pump();
        });
      });
      self->read();
      self->tick();
      self->pump();
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->end();
      self->buffer_.clear();  // the feed is one-way: what the client sends is thrown away
      self->read();
    });
  }

  void tick() {
    ticker_.expires_after(options_.pingEvery);
    ticker_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_) return;
      // The session is checked again away from the I/O thread; the ping follows its answer.
      auto executor = self->ws_.get_executor();
      self->offload_([self, executor] {
        bool ok = false;
        try {
          ok = self->stillValid_();
        } catch (...) {
          ok = false;
        }
        asio::post(executor, [self, ok] {
          if (!ok) return self->end();
          self->pingDue_ = true;
          self->pump();
          self->tick();
        });
      });
    });
  }

  // The one writer: queued events and pings, one at a time.
  void pump() {
    if (ended_ || writing_) return;
    if (pingDue_) {
      pingDue_ = false;
      writing_ = true;
      awaitingPong_ = true;
      // The pong is due within the wait of the ping being sent, its own write included.
      pongTimer_.expires_after(options_.pongWait);
      pongTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (!ec && self->awaitingPong_) self->end();
      });
      ws_.async_ping({}, [self = this->shared_from_this()](beast::error_code ec) {
        self->writing_ = false;
        if (ec) return self->end();
        self->pump();
      });
      return;
    }
    bool closed = false;
    auto msg = client_->Messages().TryNext(closed);
    if (!msg) {
      if (closed) end();
      return;
    }
    writing_ = true;
    current_ = std::move(msg);
    ws_.text(true);
    writeTimer_.expires_after(options_.writeWait);
    writeTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec && self->writing_) self->end();
    });
    ws_.async_write(asio::buffer(*current_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      self->writeTimer_.cancel();
      self->current_.reset();
      if (ec) return self->end();
      self->pump();
    });
  }

  // Ends the feed at once, without a closing handshake.
  void end() {
    if (ended_) return;
    ended_ = true;
    ticker_.cancel();
    pongTimer_.cancel();
    writeTimer_.cancel();
    if (unregister_) std::exchange(unregister_, nullptr)();
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  ws::stream<Stream> ws_;
  FeedOptions options_;
  std::shared_ptr<realtime::Client> client_;
  std::function<void()> unregister_;
  std::function<bool()> stillValid_;
  std::function<void(std::function<void()>)> offload_;
  asio::steady_timer ticker_, pongTimer_, writeTimer_;
  beast::flat_buffer buffer_;
  realtime::Message current_;
  bool writing_ = false;
  bool pingDue_ = false;
  bool awaitingPong_ = false;
  bool ended_ = false;
};

}  // namespace

bool acceptFeed(const Request& req, Response& res, const FeedOptions& options, const Logger& log) {
  auto refuse = [&](int status, std::string_view why) {
    log.warn("could not open a live connection", {{"error", why}});
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.writeHeader(status);
    res.write(why);
    res.write("\n");
    return false;
  };
  if (req.method != "GET" || !tokenIn(req.headers.get("Connection").value_or(""), "upgrade") ||
      !equalFold(req.headers.get("Upgrade").value_or(""), "websocket") || !req.headers.get("Sec-WebSocket-Key"))
    return refuse(400, "not a websocket handshake");
  if (req.headers.get("Sec-WebSocket-Version").value_or("") != "13") {
    res.headers.set("Sec-WebSocket-Version", "13");
    return refuse(426, "unsupported websocket version");
  }
  auto origin = req.headers.get("Origin");
  bool any = std::find(options.originPatterns.begin(), options.originPatterns.end(), "*") != options.originPatterns.end();
  if (origin && !any && originHost(*origin) != lower(req.headers.get("Host").value_or("")))
    return refuse(403, fmt::format("origin {} is not allowed", quote(*origin)));
  return true;
}

void openFeed(Request& req, Response& res, FeedOptions options, std::shared_ptr<realtime::Client> client,
              std::function<void()> unregister, std::function<bool()> stillValid) {
  bhttp::request<bhttp::empty_body> upgrade;
  upgrade.method(bhttp::verb::get);
  upgrade.target(req.target);
  upgrade.version(11);
  for (auto& f : req.headers) upgrade.insert(f.name, f.value);
  std::vector<std::pair<std::string, std::string>> headers;
  for (auto& f : res.headers) headers.emplace_back(f.name, f.value);
  bool tls = req.tls;
  auto offload = req.offload;
  res.takeover = [=, upgrade = std::move(upgrade), headers = std::move(headers)](std::shared_ptr<void> conn) mutable {
    auto go = [&](auto* stream) {
      using S = std::remove_pointer_t<decltype(stream)>;
      auto feed = std::make_shared<Feed<S>>(std::move(*stream), std::move(options), std::move(client),
                                            std::move(unregister), std::move(stillValid), std::move(offload));
      feed->start(std::move(upgrade), std::move(headers));
    };
    if (tls)
      go(static_cast<beast::ssl_stream<beast::tcp_stream>*>(conn.get()));
    else
      go(static_cast<beast::tcp_stream*>(conn.get()));
  };
}

}  // namespace sv::http
