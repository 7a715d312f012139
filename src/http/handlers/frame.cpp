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

Handler healthHandler(const Deps& deps) {
  return [deps](Request& req, Response& res) {
    healthResponse h{"ok",
                     deps.Version,
                     std::string(config::name(deps.Config.Edition)),
                     std::string(deps.DB->Dialect().Name()),
                     deps.Hub ? std::int64_t(deps.Hub->Count()) : 0,
                     RFC3339(SystemClock().now())};
    try {
      deps.DB->pool().ping(req.ctx);
    } catch (const std::exception& e) {
      h.status = "degraded";
      deps.Logger.error("health check could not reach the database", {{"error", e}});
      return writeJSON(res, 503, h);
    }
    writeJSON(res, 200, h);
  };
}

}  // namespace

void addFrameHandlers(Registry& r) { r.emplace("healthHandler", healthHandler); }

}  // namespace sv::http
