#pragma once
// The realtime feed's insides, shared by websocket.cpp and by the files that build the feed. Each
// stream type (plain TCP, TLS) builds its handshake (websocket_accept.hpp) in one file and its
// loops (websocket_loops.hpp) in another, so that the four build apart and in parallel. Nothing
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

  // The handshake, then the feed's loops.
  void start(bhttp::request<bhttp::empty_body> req, std::vector<std::pair<std::string, std::string>> headers);

 private:
  void read();
  void tick();
  // The one writer: queued events and pings, one at a time.
  void pump();
  // Ends the feed at once, without a closing handshake.
  void end();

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

}  // namespace sv::http
