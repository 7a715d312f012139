// The websocket feed's loops over plain TCP.
#include "http/websocket_loops.hpp"

namespace sv::http {

// Builds every member defined here: the loops; the handshake is built in websocket_plain.cpp.
template class Feed<beast::tcp_stream>;

}  // namespace sv::http
