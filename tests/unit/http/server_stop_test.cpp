// Starting and stopping the HTTP server: a stop leaves nothing behind, however soon it comes.
#include <gtest/gtest.h>

#include <chrono>

#include "http/server.hpp"

namespace sv::http {
namespace {

using namespace std::chrono_literals;

// A stop that comes before the acceptor's context has run leaves the first accept queued there,
// holding a socket of a connection thread's context; the contexts must go in an order that lets
// it close (the sanitizer build reports the use after free otherwise).
TEST(ServerStop, AServerStoppedAsSoonAsItStartsLeavesNothingBehind) {
  for (int i = 0; i < 200; ++i) {
    ServerOptions o;
    o.address = "127.0.0.1:0";
    o.ioThreads = 2;
    o.workers = 1;
    Server server([](Request&, Response&) {}, o, Logger([](std::string_view) {}));
    server.listen();
    server.start();
    EXPECT_TRUE(server.shutdown(0ms));
  }
}

}  // namespace
}  // namespace sv::http
