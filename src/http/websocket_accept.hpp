#pragma once
// The feed's handshake, for the files that build it for one stream type each.

#include "http/websocket_impl.hpp"

namespace sv::http {

template <class Stream>
void Feed<Stream>::start(bhttp::request<bhttp::empty_body> req,
                         std::vector<std::pair<std::string, std::string>> headers) {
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

// Moves the connection's stream, a Stream, into a new feed and starts it.
template <class Stream>
void startFeed(const std::shared_ptr<void>& conn, FeedStart s) {
  auto feed = std::make_shared<Feed<Stream>>(std::move(*static_cast<Stream*>(conn.get())), std::move(s.options),
                                             std::move(s.client), std::move(s.unregister), std::move(s.stillValid),
                                             std::move(s.offload));
  feed->start(std::move(s.upgrade), std::move(s.headers));
}

}  // namespace sv::http
