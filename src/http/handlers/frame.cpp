// Handlers of the HTTP frame itself.
#include <boost/describe.hpp>

#include "core/time.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"

namespace sv::http {

namespace {

struct healthResponse {
  std::string status;
  std::string version;
  std::string edition;
  std::string database;
  std::int64_t clients = 0;
  std::string time;
};
BOOST_DESCRIBE_STRUCT(healthResponse, (), (status, version, edition, database, clients, time))

// Answers with what `ping` finds of the database: 503 "degraded" when it throws. False, with
// nothing written, when it could not ping without waiting.
template <class Ping>
bool answerHealth(const Deps& deps, Response& res, healthResponse& h, Ping&& ping) {
  try {
    if (!ping()) return false;
  } catch (const std::exception& e) {
    h.status = "degraded";
    deps.Logger.error("health check could not reach the database", {{"error", e}});
    writeJSON(res, 503, h);
    return true;
  }
  writeJSON(res, 200, h);
  return true;
}

// Answered on the I/O thread when the database pings there without waiting (an idle SQLite
// connection), else on a worker.
Handler healthHandler(const Deps& deps) {
  return [deps](Request& req, Response& res) {
    healthResponse h{"ok",
                     deps.Version,
                     std::string(config::name(deps.Config.Edition)),
                     std::string(deps.DB->Dialect().Name()),
                     deps.Hub ? std::int64_t(deps.Hub->Count()) : 0,
                     RFC3339(SystemClock().now())};
    auto& pool = deps.DB->pool();
    if (!req.ioThread) {
      answerHealth(deps, res, h, [&] { return pool.ping(req.ctx), true; });
      return;
    }
    if (answerHealth(deps, res, h, [&] { return pool.pingAtOnce(req.ctx); })) return;
    res.onWorker = [deps, &pool, h = std::move(h), ctx = req.ctx](Response& res) mutable {
      answerHealth(deps, res, h, [&] { return pool.ping(ctx), true; });
    };
  };
}

}  // namespace

void addFrameHandlers(Registry& r) { r.emplace("healthHandler", healthHandler); }

}  // namespace sv::http
