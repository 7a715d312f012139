// The websocket feed's handshake over TLS.
#include "http/websocket_accept.hpp"

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace sv::http {

void startTLSFeed(const std::shared_ptr<void>& conn, FeedStart start) {
  startFeed<beast::ssl_stream<beast::tcp_stream>>(conn, std::move(start));
}

}  // namespace sv::http
