// The HTTP server's connections over TLS.
#include "http/server_impl.hpp"

#include <boost/beast/ssl.hpp>

namespace sv::http {

void Server::Impl::serveTLS(tcp::socket socket) {
  std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(socket), *ssl)->start();
}

}  // namespace sv::http
