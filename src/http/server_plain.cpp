// The HTTP server's connections over plain TCP.
#include "http/server_impl.hpp"

namespace sv::http {

void Server::Impl::servePlain(tcp::socket socket) {
  std::make_shared<Connection<beast::tcp_stream>>(*this, std::move(socket))->start();
}

}  // namespace sv::http
