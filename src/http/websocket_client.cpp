// A websocket client over Beast. Every operation runs on the connection's own I/O thread, so the
// reader's one read and a caller's one write never touch the stream from two threads; callers
// wait for their operation's completion, bounded by their context.
#include "http/websocket_client.hpp"

#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "core/wait.hpp"

namespace sv::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using boost::system::error_code;
using namespace std::chrono_literals;

class BeastSocket final : public printer::Socket {
 public:
  BeastSocket() : stream_(io_), work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

  ~BeastSocket() override {
    work_.reset();
    asio::post(io_, [this] {
      error_code ec;
      beast::get_lowest_layer(stream_).socket().close(ec);
    });
    thread_.join();
  }

  void open(const Ctx& ctx, const asio::ip::tcp::endpoint& at, const std::string& host, const std::string& target) {
    if (auto ec = await(&ctx, [&](auto done) { beast::get_lowest_layer(stream_).async_connect(at, done); }))
      throw Error(ec.message());
    stream_.read_message_max(printer::MaxDevToolsMessage);
    // The close handshake is given 3 s; reads wait as long as the connection lives.
    stream_.set_option(ws::stream_base::timeout{3s, ws::stream_base::none(), false});
    if (auto ec = await(&ctx, [&](auto done) { stream_.async_handshake(host, target, done); }))
      throw Error(ec.message());
  }

  std::optional<std::string> read() override {
    beast::flat_buffer buf;
    auto ec = await(nullptr, [&](auto done) { stream_.async_read(buf, [done](error_code e, std::size_t) { done(e); }); });
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }

  void write(const Ctx& ctx, std::string_view text) override {
    auto body = std::make_shared<std::string>(text);
    auto ec = await(&ctx, [&, body](auto done) {
      stream_.text(true);
      stream_.async_write(asio::buffer(*body), [done, body](error_code e, std::size_t) { done(e); });
    });
    if (ec) throw Error(ec.message());
  }

  void close() override {
    await(nullptr, [&](auto done) { stream_.async_close(ws::close_code::normal, done); });
  }

 private:
  // Starts an operation on the I/O thread and waits for its completion. When the context ends
  // first, the connection is cut (which completes the operation) and the context's error thrown.
  template <typename Start>
  error_code await(const Ctx* ctx, Start&& start) {
    auto result = std::make_shared<std::promise<error_code>>();
    auto done_at = result->get_future();
    asio::post(io_, [result, &start] {
      start([result](error_code ec) { result->set_value(ec); });
    });
    if (ctx) {
      while (done_at.wait_for(50ms) != std::future_status::ready) {
        if (!ctx->done()) continue;
        asio::post(io_, [this] {
          error_code ec;
          beast::get_lowest_layer(stream_).socket().close(ec);
        });
        done_at.wait();
        throw endError(*ctx);
      }
    }
    return done_at.get();
  }

  asio::io_context io_;
  ws::stream<beast::tcp_stream> stream_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<printer::Socket> dialWebsocket(const Ctx& ctx, std::string_view address) {
  auto url = boost::urls::parse_uri(address);
  if (!url) throw errorf("{}: {}", address, url.error().message());
  if (url->scheme() != "ws") throw errorf("{}: not a ws:// address", address);
  error_code ec;
  auto ip = asio::ip::make_address(std::string(url->host()), ec);
  if (ec) throw errorf("{}: the host is not a numeric address", address);
  unsigned long port = 0;
  try {
    port = std::stoul(std::string(url->port()));
  } catch (const std::logic_error&) {
    throw errorf("{}: no port", address);
  }
  if (port == 0 || port > 65535) throw errorf("{}: no port", address);
  auto target = std::string(url->encoded_path());
  if (target.empty()) target = "/";
  auto s = std::make_unique<BeastSocket>();
  s->open(ctx, asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port)),
          std::string(url->encoded_host_and_port()), target);
  return s;
}

}  // namespace sv::http
