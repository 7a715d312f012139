#pragma once
// The feed's reads, pings and writes, for the files that build them for one stream type each.

#include "http/websocket_impl.hpp"

namespace sv::http {

template <class Stream>
void Feed<Stream>::read() {
  ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->end();
    self->buffer_.clear();  // the feed is one-way: what the client sends is thrown away
    self->read();
  });
}

template <class Stream>
void Feed<Stream>::tick() {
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

template <class Stream>
void Feed<Stream>::pump() {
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

template <class Stream>
void Feed<Stream>::end() {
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

}  // namespace sv::http
