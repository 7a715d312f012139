#include "app/app.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/modules.hpp"
#include "app/relay.hpp"
#include "app/storage.hpp"
#include "assembly/assembly.hpp"
#include "app/tls.hpp"
#include "auth/access_log.hpp"
#include "core/ctx.hpp"
#include "core/error.hpp"
#include "core/wait.hpp"
#include "http/deps.hpp"
#include "printer/print.hpp"
#include "http/security.hpp"
#include "http/server.hpp"
#include "http/webfiles.hpp"
#include "http/websocket_client.hpp"
#include "mail/mail.hpp"
#include "modules/setup/start.hpp"
#include "pdf/printer_pages.hpp"
#include "platform/net.hpp"
#include "realtime/hub.hpp"
#include "domain/tables.hpp"
#include "store/db.hpp"
#include "store/postgres/turns.hpp"

namespace sv::app {

auth::ClosingFunc closingTime(WardRooms& wards, AppointmentDays& appointments) {
  return [&wards, &appointments](const Ctx& ctx, Time moment) -> std::optional<Time> {
    try {
      if (wards.HasWards(ctx)) return std::nullopt;
    } catch (const Error&) {
      return std::nullopt;  // a clinic that may have wards keeps full-length sessions
    }
    try {
      return appointments.ClosingTime(ctx, moment);
    } catch (const Error&) {
      return std::nullopt;
    }
  };
}

App::App() = default;

App::~App() { Close(); }

void App::Close() {
  // The loops end at their next wait once the run context has ended; the pass in progress runs
  // out its current step first, so the database stays open until they are gone.
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
  tasks_.clear();
  // What the modules made goes newest first, each before what it was built over.
  while (!modules_.empty()) modules_.pop_back();
  DB.reset();
}

std::unique_ptr<App> New(const Ctx& ctx, const Logger& log, const config::Config& cfg, const Options& options) {
  // The shared tables first: a pattern that does not compile stops the start before any
  // service exists.
  service::tables();

  auto a = std::make_unique<App>();
  a->Config = cfg;
  a->Logger = log;
  if (options.clock) a->Clock = options.clock;

  // 1-2: storage. From here on a failure closes the database with `a`.
  auto storage = openStorage(ctx, log, cfg);
  a->DB = std::move(storage.db);
  auto& db = *a->DB;
  if (!storage.applied.empty()) {
    std::string versions;
    for (auto& v : storage.applied) versions += (versions.empty() ? "" : ",") + v;
    log.info("database migrations applied", {{"count", storage.applied.size()}, {"versions", versions}});
  }

  // 3: the web client's files.
  std::shared_ptr<const http::FileTree> assets;
  try {
    assets = web::Assets();
    if (!assets) throw Error("the program holds no web client files");
  } catch (const std::exception& e) {
    throw wrap(e, "loading the embedded frontend");
  }

  // 4: the first owner of a new clinic.
  std::optional<std::int64_t> firstOwner;
  if (cfg.Edition == config::Edition::Offline) firstOwner = bootstrapOwner(ctx, db, log, cfg.DataDir);

  // 5: the frame's objects, then the modules in the module list's order. Subsystems that are not
  // built yet are the stand-in where serving and the loops call them, and absent from Deps.
  a->notBuilt_ = std::make_unique<NotBuilt>(log);
  auto& later = *a->notBuilt_;
  a->Auth = std::make_unique<auth::Service>(db);
  a->Auth->WithLogger(log).WithOwnPINChanged(firstOwnerPINKeeper(ctx, db, log, cfg.DataDir, firstOwner));
  a->Hub = std::make_unique<realtime::Hub>(log);
  if (cfg.Edition == config::Edition::SaaS) {
    a->Turns = std::make_unique<store::postgres::Turns>(cfg.DatabaseURL);
    a->relay_ = std::make_shared<EventRelay>(*a->Hub, cfg.DatabaseURL, log);
    a->Hub->RelayTo(a->relay_);
  }
  a->access_ = std::make_unique<auth::Access>(db);
  if (cfg.Edition == config::Edition::Offline) a->Listeners = &later;  // the hosted edition has none
  a->Roles = &later;
  a->StaffRecords = &later;
  a->Admissions = &later;
  a->Alerts = &later;
  a->Appointments = &later;
  a->Messages = &later;
  a->Wards = &later;
  a->Printing = &later;
  a->Setup = &later;
  if (cfg.Edition == config::Edition::Offline) a->Checkins = &later;
  if (cfg.Edition == config::Edition::SaaS) a->ABDM = &later;
  a->printers_ = std::make_unique<printer::Printers>(db);
  // The Windows program prints through SumatraPDF; this build uses CUPS.
  a->print_ = std::make_unique<printer::Print>(
      printer::Print{printer::Spooler{.OS = "linux", .Folder = cfg.PrintFolder}, a->printers_.get(), printer::Browser,
                     [](const Ctx& ctx, const std::string& browser, const printer::Page& page) {
                       return printer::Render(ctx, browser, page, http::dialWebsocket);
                     }});
  a->mail_ = mail::New(mail::FromConfig(cfg), log);

  http::Deps deps;
  deps.Config = cfg;
  deps.DB = &db;
  deps.Auth = a->Auth.get();
  deps.Hub = a->Hub.get();
  deps.Access = a->access_.get();
  deps.Print = a->print_.get();
  deps.TestPage = [](std::string_view kind, std::string_view clinic, std::string_view printer) {
    return pdf::TestPage(kind, clinic, printer).Body;
  };
  deps.Mail = a->mail_;
  deps.Assets = assets;
  deps.Logger = log;
  deps.Version = std::string(ProgramVersion);
  deps.BoundPort = a->boundPort_;
  Assembly assembly{cfg, db, *a->Hub, *a->Auth, *a->Clock, log, deps, *a, options.updateKey};
  try {
    assembleModules(assembly);
  } catch (...) {
    a->modules_ = std::move(assembly.kept);
    throw;
  }
  a->modules_ = std::move(assembly.kept);
  // The closing rule over the wards and the appointments' hours.
  a->Auth->WithClosing(closingTime(*a->Wards, *a->Appointments));

  // 6-7: the router over the handlers' record.
  auto router = registryRouter(deps);
  a->Handler = router.handler();
  a->BodyLimits = router.bodyLimits();
  a->HeaderChecks = router.checks();
  // The hosted edition binds each request that carries a session to its clinic, a round trip to
  // the database, before any handler: nothing can answer there without waiting.
  if (cfg.Edition != config::Edition::SaaS) a->AtOnce = router.atOnce();
  return a;
}

// -- serving ----------------------------------------------------------------------------------

int portOf(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return 0;
  auto host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos && !(host.size() >= 2 && host.front() == '[' && host.back() == ']'))
    return 0;  // an IPv6 host must be bracketed
  auto port = address.substr(colon + 1);
  if (port.empty() || port.size() > 5) return 0;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n > 65535 ? 0 : n;
}

std::vector<std::string> LANAddresses(std::string_view address, const std::vector<std::string>& privateIPv4s) {
  int port = portOf(address);
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return {};
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ip = platform::parseIP(host);
  if (!ip || (port == 0 && address.substr(colon + 1) != "0")) return {};
  std::string p = std::to_string(port);
  bool unspecified = std::all_of(ip->begin(), ip->end(), [](std::uint8_t b) { return b == 0; });
  if (unspecified) {
    std::vector<std::string> out{"http://localhost:" + p};
    for (auto& v4 : privateIPv4s) out.push_back("http://" + v4 + ":" + p);
    return out;
  }
  std::string text = platform::ipText(*ip);
  if (text.find(':') != std::string::npos) text = "[" + text + "]";
  return {"http://" + text + ":" + p};
}

std::vector<std::string> LANAddresses(std::string_view address) {
  std::vector<std::string> ips;
  for (auto& v4 : platform::PrivateIPv4s()) ips.push_back(platform::ipText(v4));
  return LANAddresses(address, ips);
}

void App::Serve(const Ctx& ctx) {
  http::ServerOptions opts;  // read-header 10 s, idle 120 s
  opts.address = Config.Addr;
  opts.bodyLimits = BodyLimits;
  opts.headerCheck = HeaderChecks;
  opts.atOnce = AtOnce;
  opts.answerHeaders = http::serverAnswerHeaders(Config);
  // Uploads larger than memory wait on the data folder's disk, never on a /tmp that may be RAM.
  opts.spoolDir = Config.DataDir;
  http::Server plain(Handler, opts, Logger);
  plain.listen();  // "listening on %s: %w"; nothing else has started
  std::string bound = plain.address();
  boundPort_->store(portOf(bound));

  if (Config.Edition == config::Edition::SaaS) {
    Logger.info("Sorvantile is running", {{"version", ProgramVersion},
                                          {"edition", config::name(Config.Edition)},
                                          {"database", DB->Dialect().Name()},
                                          {"addr", bound},
                                          {"host", Config.PublicHost}});
  } else {
    Logger.info("Sorvantile is running", {{"version", ProgramVersion},
                                          {"edition", config::name(Config.Edition)},
                                          {"database", Config.DBPath()},
                                          {"data", Config.DataDir}});
    for (auto& a : LANAddresses(bound)) Logger.info("reachable from the clinic network at " + a);
  }
  // The bound address in a line of its own, for scripts and test harnesses that start the
  // server on a free port.
  Logger.info("serving", {{"addr", bound}});

  // The tasks run on a child of the run context, so that a failure on the way below still ends
  // them; otherwise it ends with the run context.
  auto [run, stop] = ctx.withCancel();
  std::thread hubRun([this, c = run] { Hub->Run(c); });
  std::thread relayRun;
  if (relay_) relayRun = std::thread([r = relay_, c = run] { r->Run(c); });
  struct Ending {
    std::function<void()> stop;
    std::thread& hub;
    std::thread& relay;
    ~Ending() {
      stop();
      if (hub.joinable()) hub.join();
      if (relay.joinable()) relay.join();
    }
  } ending{stop, hubRun, relayRun};
  tasks_.emplace_back([this, c = run] { runHousekeeping(c); });
  tasks_.emplace_back([this, c = run] { runMessages(c); });
  tasks_.emplace_back([this, c = run] { runCheckins(c); });
  tasks_.emplace_back([this, c = run] { runABDM(c); });
  tasks_.emplace_back([this, c = run] { runAlerts(c); });

  if (Listeners) {
    step("could not start the analyser links", [&] { Listeners->Listen(run); });
    step("could not start the DICOM listener", [&] { Listeners->ListenPACS(run); });
  }
  auto closeListeners = [this] {
    if (!Listeners) return;
    step("could not close the DICOM listener", [&] { Listeners->ClosePACS(); });
    step("could not stop the analyser links", [&] { Listeners->StopAll(); });
  };

  plain.start();

  // The clinic network over HTTPS; without it everything else still runs.
  std::optional<http::Server> secure;
  if (auto identity = tlsIdentity(ctx, *DB, Config, Logger)) {
    auto tlsOpts = opts;
    tlsOpts.address = Config.TLSAddr;
    tlsOpts.tls = std::move(identity);
    try {
      secure.emplace(Handler, tlsOpts, Logger);
      secure->listen();
      secure->start();
      Logger.info("serving securely", {{"addr", secure->address()}});
    } catch (const std::exception& e) {
      Logger.warn("the secure address could not be served", {{"error", e}});
      secure.reset();
    }
  }

  // The server's accept loop does not end by itself (a failed accept is logged and it accepts
  // again), so the run context alone ends serving.
  waitForEnd(ctx);

  Logger.info("shutting down");
  auto deadline = std::chrono::steady_clock::now() + Config.ShutdownTimeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  };
  if (secure) secure->shutdown(left());
  bool clean = plain.shutdown(left());
  closeListeners();
  if (!clean) throw wrap(Error(ErrDeadlineExceeded), "shutting down");
}

// -- the process's serving ---------------------------------------------------------------------

void serve(const Ctx& ctx, const Logger& log, StartSteps& steps) {
  auto cfg = config::Load();
  bool updated = true;
  try {
    steps.ApplyPendingUpdate(cfg.DataDir, log);
  } catch (const std::exception& e) {
    if (!is(e, ErrNotBuilt)) {
      updated = false;
      log.error("could not install a staged update; continuing on the current version", {{"error", e}});
      std::error_code ec;
      if (std::filesystem::exists(std::filesystem::path(cfg.DataDir) / "restore" / "pending.svbk", ec))
        log.error("a staged restore waits: the program it belongs with did not install");
    }
  }
  if (updated) {
    try {
      steps.ApplyPendingRestore(cfg.DataDir, log);
    } catch (const std::exception& e) {
      if (!is(e, ErrNotBuilt)) log.error("could not restore the staged backup; the clinic is unchanged", {{"error", e}});
    }
  }
  auto app = New(ctx, log, cfg);
  app->Serve(ctx);  // the application closes with `app`, whatever happens
}

void serve(const Ctx& ctx, const Logger& log) {
  modules::setup::StartSteps steps;
  serve(ctx, log, steps);
}

}  // namespace sv::app
