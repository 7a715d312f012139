#pragma once
// The realtime feed's connection: a websocket (RFC 6455) that writes one text message per event
// of a hub client's queue. It runs on the connection's I/O strand and never blocks a thread: the
// hub wakes it when an event is queued, a ticker pings every 30 s and wants the pong within 10 s,
// each write must finish within 10 s, and what the client sends is read only to be thrown away
// (one message over the read limit ends the connection). No subprotocol, no compression.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "http/message.hpp"

namespace sv::realtime {
class Client;
}

namespace sv::http {

struct FeedOptions {
  // "*" accepts any origin; an empty list accepts no Origin header, or one naming the request's
  // own host.
  std::vector<std::string> originPatterns;
  std::chrono::milliseconds pingEvery = std::chrono::seconds(30);
  std::chrono::milliseconds pongWait = std::chrono::seconds(10);
  std::chrono::milliseconds writeWait = std::chrono::seconds(10);
  std::size_t readLimit = 32768;
};

// Whether the request may become a feed. When not, the answer is written (400 for a request that
// is not a websocket handshake, 426 for another protocol version, 403 for a refused origin) and
// the reason logged as "could not open a live connection".
bool acceptFeed(const Request& req, Response& res, const FeedOptions& options, const Logger& log);

// Takes the connection over as the feed of `client`. `unregister` runs once when the feed ends.
// `stillValid` runs on the worker pool at every ping; false (the session ended, the person left,
// their permissions changed) closes the feed.
void openFeed(Request& req, Response& res, FeedOptions options, std::shared_ptr<realtime::Client> client,
              std::function<void()> unregister, std::function<bool()> stillValid);

}  // namespace sv::http
