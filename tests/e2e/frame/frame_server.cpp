// The server's own router and HTTP server with three extra routes that misbehave on purpose,
// for the black-box tests of fault recovery and the time-out layer.
#include <csignal>
#include <thread>

#include "app/modules.hpp"
#include "config/config.hpp"
#include "http/registry.hpp"
#include "http/middleware.hpp"
#include "http/server.hpp"
#include "http/webfiles.hpp"

int main() {
  using namespace sv;
  using namespace std::chrono_literals;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the server starts, because new threads inherit the mask. Otherwise either
  // signal could end the process by its default action before sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Logger log;
  http::Deps deps;
  deps.Config = config::Load();
  deps.Logger = log;
  deps.Assets = web::Assets();
  auto router = app::registryRouter(deps);
  auto misbehaving = router.mount("/test");
  // Both slow handlers sleep 600 ms, twice this limit, so each is still running when the time-out
  // passes; "/slow-answer" then also sets a body, after the limit.
  misbehaving.use(http::timeout(300ms));
  misbehaving.get("/fault", [](http::Request&, http::Response&) { throw std::logic_error("a bug in a handler"); });
  misbehaving.get("/slow", [](http::Request&, http::Response&) { std::this_thread::sleep_for(600ms); });
  misbehaving.get("/slow-answer", [](http::Request&, http::Response& res) {
    std::this_thread::sleep_for(600ms);
    res.setBody("late but whole");
  });

  http::ServerOptions opts;
  opts.address = deps.Config.Addr;
  http::Server server(router.handler(), opts, log);
  server.listen();
  server.start();
  log.info("serving", {{"addr", server.address()}});
  int sig = 0;
  // The main thread waits here until SIGINT or SIGTERM arrives, then shuts the server down with a
  // limit of five seconds.
  sigwait(&signals, &sig);
  server.shutdown(5s);
}
