// The server's own loopback address that the headless browser loads screens from.
#include <gtest/gtest.h>

#include "http/deps.hpp"

namespace sv::http {
namespace {

TEST(SelfURL, ThePlainListenersPortOnLoopback) {
  struct Case {
    std::string addr;
    int bound;
    std::string url;
  };
  for (auto& c : std::vector<Case>{{"0.0.0.0:8080", 0, "http://127.0.0.1:8080"},
                                   {":9000", 0, "http://127.0.0.1:9000"},
                                   {"192.168.1.20:8443", 0, "http://127.0.0.1:8443"},
                                   {"[::1]:7000", 0, "http://127.0.0.1:7000"},
                                   {"localhost", 0, "http://127.0.0.1:8080"},
                                   {"127.0.0.1:", 0, "http://127.0.0.1:8080"},
                                   {"::1", 0, "http://127.0.0.1:8080"},
                                   // Port 0 asks the system for any: the one it gave is where the server is.
                                   {"127.0.0.1:0", 43117, "http://127.0.0.1:43117"},
                                   {"127.0.0.1:9000", 43117, "http://127.0.0.1:9000"}}) {
    Deps deps;
    deps.Config.Addr = c.addr;
    deps.BoundPort = std::make_shared<std::atomic<int>>(c.bound);
    EXPECT_EQ(selfURL(deps), c.url) << c.addr;
  }
}

}  // namespace
}  // namespace sv::http
