// The stack's own ceiling: the smallest Beast server that answers every request with a fixed
// body, with one I/O thread per core and keep-alive. bench/http_run sets the server against it.
// Usage: beast_ceiling <port>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <iostream>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Pending handlers own the connection: each read or write captures a shared_ptr to it, so when a
// handler returns without starting another operation, the last reference goes and the socket
// closes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : stream_(std::move(s)) {}
  void read() {
    // A fresh message keeps the last request's fields out of this one; buffer_ stays, as it may
    // already hold bytes of the next request.
    req_ = {};
    http::async_read(stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->answer();
    });
  }

 private:
  void answer() {
    // async_write only refers to the response, so the handler's copy of the pointer keeps it alive
    // until the write ends.
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req_.version());
    res->set(http::field::content_type, "application/json; charset=utf-8");
    res->body() = "{\"status\":\"ok\"}\n";
    res->keep_alive(req_.keep_alive());
    // Takes Content-Length from the body, so it must follow the body's assignment.
    res->prepare_payload();
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec || !res->keep_alive()) return;
      self->read();
    });
  }
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
};

void accept(tcp::acceptor& a, asio::io_context& io) {
  // The strand runs one connection's handlers one at a time, though several threads run io.
  a.async_accept(asio::make_strand(io), [&](beast::error_code ec, tcp::socket s) {
    if (!ec) std::make_shared<Session>(std::move(s))->read();
    // Accepts again even after an error, so io always has work pending.
    accept(a, io);
  });
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: beast_ceiling <port>\n";
    return 2;
  }
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(argv[1]))});
  accept(a, io);
  std::vector<std::thread> threads;
  // Counts from 1 because main runs io too: 8 cores give 7 threads here.
  for (unsigned i = 1; i < std::thread::hardware_concurrency(); ++i) threads.emplace_back([&] { io.run(); });
  io.run();
}
