// Events per second from the hub to 1,000 websocket feeds on loopback, and the memory each open
// feed costs. The feeds are the server's own (the same websocket code behind GET /api/ws); the
// route here skips the sign-in so the bench needs no database. The clients are Beast websocket
// clients in a process of their own (forked), so the memory figure is the server's alone.
// Usage: feed_bench [clients] [events] (bench/feed_run raises the open-file limit first)
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "http/router.hpp"
#include "http/server.hpp"
#include "http/websocket.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The clients: connect all, report on `ready`, count messages, report each time all `events` are in.
int runClients(unsigned short port, int clients, int events, int ready, int done) {
  asio::io_context io;
  std::atomic<long> received{0};
  struct Client {
    ws::stream<beast::tcp_stream> s;
    beast::flat_buffer buf;
    explicit Client(asio::io_context& io) : s(io) {}
  };
  std::vector<std::unique_ptr<Client>> all;
  std::atomic<int> open{0};
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_unique<Client>(io);
    auto* p = c.get();
    beast::get_lowest_layer(p->s).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&, p](beast::error_code ec) {
      if (ec) return;
      p->s.async_handshake("127.0.0.1", "/ws", [&, p](beast::error_code ec) {
        if (ec) return;
        if (++open == clients) (void)!write(ready, "r", 1);
        struct Reader {
          Client* p;
          std::atomic<long>* received;
          void operator()(beast::error_code ec, std::size_t) {
            if (ec) return;
            p->buf.clear();
            ++*received;
            p->s.async_read(p->buf, *this);
          }
        };
        p->s.async_read(p->buf, Reader{p, &received});
      });
    });
    all.push_back(std::move(c));
  }
  // Reports what arrived once everything has, or once nothing more came for a second.
  asio::steady_timer watch(io);
  long last = -1;
  int quiet = 0;
  using clock = std::chrono::steady_clock;
  clock::time_point first{}, lastChange{};
  std::function<void()> check = [&] {
    watch.expires_after(std::chrono::milliseconds(5));
    watch.async_wait([&](beast::error_code) {
      long now = received;
      if (now > 0 && first == clock::time_point{}) first = clock::now();
      if (now != last) lastChange = clock::now();
      quiet = (now == last && now > 0) ? quiet + 1 : 0;
      last = now;
      if (now == long(clients) * events || quiet >= 200) {
        auto ms = std::chrono::duration<double, std::milli>(lastChange - first).count();
        auto text = std::to_string(now) + " " + std::to_string(ms) + "\n";
        (void)!::write(done, text.data(), text.size());
        return;
      }
      check();
    });
  };
  check();
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = argc > 1 ? std::stoi(argv[1]) : 1000;
  int events = argc > 2 ? std::stoi(argv[2]) : 200;
  sv::Logger log([](std::string_view) {});
  sv::realtime::Hub hub(log);

  sv::http::Router router;
  router.get("/ws", [&](sv::http::Request& req, sv::http::Response& res) {
    auto reg = hub.Register(0, 1, {{"care.patients", "all"}});
    sv::http::openFeed(req, res, {}, reg.client, reg.unregister, [] { return true; });
  });
  sv::http::ServerOptions opts;
  opts.address = "127.0.0.1:0";
  sv::http::Server server(router.handler(), opts, log);
  server.listen();
  server.start();
  auto port = static_cast<unsigned short>(std::stoi(server.address().substr(server.address().rfind(':') + 1)));

  int readyPipe[2], donePipe[2];
  if (pipe(readyPipe) || pipe(donePipe)) return 1;
  long before = rssKiB();
  pid_t pid = fork();
  if (pid == 0) return runClients(port, clients, events, readyPipe[1], donePipe[1]);
  char c;
  if (read(readyPipe[0], &c, 1) != 1) return 1;
  while (hub.Count() < std::size_t(clients)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  long after = rssKiB();

  // Events go out in rounds of 16, half a client's queue; a feed that falls behind loses what
  // does not fit, as it would in service.
  int sent = 0;
  while (sent < events) {
    int round = std::min(16, events - sent);
    for (int i = 0; i < round; ++i)
      hub.Publish(sv::Ctx(), {.topic = sv::realtime::topic::Tokens, .kind = sv::realtime::kind::VisitClosed,
                              .payload = sv::realtime::payload::Visit{.visitId = sent + i}});
    sent += round;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  char buf[64] = {};
  if (read(donePipe[0], buf, sizeof buf - 1) <= 0) return 1;
  long delivered = 0;
  double ms = 0;
  std::sscanf(buf, "%ld %lf", &delivered, &ms);
  double secs = std::max(ms, 1.0) / 1000;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  server.shutdown(std::chrono::seconds(1));

  std::printf("%-40s %12s\n", "measure", "value");
  std::printf("%-40s %12d\n", "open feeds", clients);
  std::printf("%-40s %12ld\n", "events published to each feed", long(events));
  std::printf("%-40s %12.1f%%\n", "of them delivered", 100.0 * delivered / (double(clients) * events));
  std::printf("%-40s %12.0f\n", "events delivered per second (all feeds)", double(delivered) / secs);
  std::printf("%-40s %12.1f\n", "server memory per open feed (KiB)", double(after - before) / clients);
}
