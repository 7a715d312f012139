#pragma once
// The realtime feed's insides, shared by websocket.cpp and by the two files that build the feed
// for one stream type each (plain TCP, TLS), so that each builds apart and in parallel. Nothing
// else includes this: it is what keeps Beast and Asio out of the rest of the program.

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "http/websocket.hpp"
#include "realtime/client.hpp"

namespace sv::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ws = beast::websocket;

// What a feed starts from once a handler has taken its connection over.
struct FeedStart {
  bhttp::request<bhttp::empty_body> upgrade;
  std::vector<std::pair<std::string, std::string>> headers;  // the answer's own, sent with the upgrade
  FeedOptions options;
  std::shared_ptr<realtime::Client> client;
  std::function<void()> unregister;
  std::function<bool()> stillValid;
  std::function<void(std::function<void()>)> offload;
};

// Start a feed on the connection's stream: a beast::tcp_stream, or on a TLS connection a
// beast::ssl_stream over one. Each is built in its own file.
void startPlainFeed(const std::shared_ptr<void>& conn, FeedStart start);
void startTLSFeed(const std::shared_ptr<void>& conn, FeedStart start);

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

// Moves the connection's stream, a Stream, into a new feed and starts it.
template <class Stream>
void startFeed(const std::shared_ptr<void>& conn, FeedStart s) {
  auto feed = std::make_shared<Feed<Stream>>(std::move(*static_cast<Stream*>(conn.get())), std::move(s.options),
                                             std::move(s.client), std::move(s.unregister), std::move(s.stillValid),
                                             std::move(s.offload));
  feed->start(std::move(s.upgrade), std::move(s.headers));
}

}  // namespace sv::http
