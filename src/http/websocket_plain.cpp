// The websocket feed's handshake over plain TCP.
#include "http/websocket_accept.hpp"

namespace sv::http {

void startPlainFeed(const std::shared_ptr<void>& conn, FeedStart start) {
  startFeed<beast::tcp_stream>(conn, std::move(start));
}

}  // namespace sv::http
