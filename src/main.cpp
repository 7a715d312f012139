// The process entry: reads the configuration, opens and migrates the clinic's database, and
// serves HTTP until an interrupt or terminate signal.
#include <csignal>
#include <cstdio>

#include "config/config.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "http/deps.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"
#include "store/sqlite/sqlite.hpp"
#include "http/webfiles.hpp"

namespace {

using namespace sv;

// Blocks SIGINT and SIGTERM in every thread (threads inherit the mask), so that only the main
// thread's sigwait receives them.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void serve(const Logger& log, const sigset_t& signals) {
  auto cfg = config::Load();
  if (cfg.Edition == config::Edition::SaaS) throw Error("the saas edition is not built yet");
  Ctx ctx;
  auto db = store::sqlite::Open(ctx, cfg.DBPath());
  auto applied = store::sqlite::Migrate(ctx, *db);
  log.info("database migrations applied", {{"count", applied.size()}});

  realtime::Hub hub(log);
  http::Deps deps;
  deps.Config = cfg;
  deps.DB = db.get();
  deps.Hub = &hub;
  deps.Assets = web::Assets();
  deps.Logger = log;

  http::ServerOptions opts;
  opts.address = cfg.Addr;
  http::Server server(http::NewRouter(deps), opts, log);
  server.listen();
  server.start();
  log.info("serving", {{"addr", server.address()}});

  int sig = 0;
  sigwait(&signals, &sig);
  log.info("shutting down");
  server.shutdown(cfg.ShutdownTimeout);
}

}  // namespace

int main() {
  auto signals = stopSignals();
  Logger log;
  try {
    serve(log, signals);
  } catch (const std::exception& e) {
    log.error("Sorvantile could not start", {{"error", e}});
    return 1;
  }
  return 0;
}
