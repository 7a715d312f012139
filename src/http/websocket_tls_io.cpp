// The websocket feed's loops over TLS.
#include "http/websocket_loops.hpp"

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace sv::http {

// Builds every member defined here: the loops; the handshake is built in websocket_tls.cpp.
template class Feed<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace sv::http
