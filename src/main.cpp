// The process entry: reads the configuration, opens and migrates the clinic's database, makes
// the first owner of a new clinic, and serves HTTP until an interrupt or terminate signal.
#include <csignal>
#include <optional>
#include <thread>
#include <cstdio>

#include "app/storage.hpp"
#include "app/tls.hpp"
#include "auth/auth.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "http/deps.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"
#include "realtime/hub.hpp"
#include "service/access.hpp"
#include "store/db.hpp"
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
  Ctx ctx;
  auto storage = app::openStorage(ctx, log, cfg);
  auto& db = storage.db;
  log.info("database migrations applied", {{"count", storage.applied.size()}});
  // Hosted clinics get their owner when they sign up; a new clinic-edition database gets one here.
  std::optional<std::int64_t> firstOwner;
  if (cfg.Edition == config::Edition::Offline) firstOwner = app::bootstrapOwner(ctx, *db, log, cfg.DataDir);

  auth::Service sessions(*db);
  sessions.WithLogger(log).WithOwnPINChanged(app::firstOwnerPINKeeper(ctx, *db, log, cfg.DataDir, firstOwner));
  service::Access access(*db);

  realtime::Hub hub(log);
  http::Deps deps;
  deps.Config = cfg;
  deps.DB = db.get();
  deps.Auth = &sessions;
  deps.Access = &access;
  deps.Hub = &hub;
  deps.Assets = web::Assets();
  deps.Logger = log;

  auto router = http::NewRouter(deps);
  http::ServerOptions opts;
  opts.address = cfg.Addr;
  http::Server server(router, opts, log);
  server.listen();  // an address that cannot be bound ends the start
  server.start();
  log.info("serving", {{"addr", server.address()}});

  // The clinic network over HTTPS: left out, with a warning, when it cannot be had.
  std::optional<http::Server> secure;
  if (auto identity = app::tlsIdentity(ctx, *db, cfg, log)) {
    auto tlsOpts = opts;
    tlsOpts.address = cfg.TLSAddr;
    tlsOpts.tls = std::move(identity);
    try {
      secure.emplace(router, tlsOpts, log);
      secure->listen();
      secure->start();
      log.info("serving securely", {{"addr", secure->address()}});
    } catch (const std::exception& e) {
      log.warn("the secure address could not be served", {{"error", e}});
      secure.reset();
    }
  }

  auto [hubCtx, stopHub] = Ctx().withCancel();
  std::thread hubRun([&hub, c = hubCtx] { hub.Run(c); });

  int sig = 0;
  sigwait(&signals, &sig);
  log.info("shutting down");
  stopHub();  // open feeds end with their hub clients
  hubRun.join();
  auto deadline = std::chrono::steady_clock::now() + cfg.ShutdownTimeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  };
  if (secure) secure->shutdown(left());
  server.shutdown(left());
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
