// The ward's alerts: the list, swept first, and acknowledging one.
#include <string>

#include "auth/auth.hpp"
#include "core/none.hpp"
#include "http/auth.hpp"
#include "http/deps.hpp"
#include "http/respond.hpp"
#include "modules/inpatient/alerts.hpp"
#include "modules/inpatient/handlers.hpp"

namespace sv::http {

namespace {

struct AcknowledgeBody {
  std::string note;
};
BOOST_DESCRIBE_STRUCT(AcknowledgeBody, (), (note))

// A nurse on the ward sees every alert; one who orders (a doctor), or who sees patients only, sees
// those escalated to them.
bool wholeWard(const Request& req) {
  const auto* s = mustSession(req);
  return may(*s, {"care.ward"}) && !may(*s, {"care.ward_orders"});
}

Handler alertsHandler(const Deps& deps) {
  if (!deps.Alerts) return notBuilt;
  return [deps](Request& req, Response& res) {
    // A sweep that fails leaves the list as it stands, which is still worth showing.
    alsoTry(deps.Logger, "could not sweep the ward's alerts", [&] { deps.Alerts->Sweep(req.ctx); });
    answer(res, deps.Logger,
           [&] { return deps.Alerts->List(req.ctx, mustSession(req)->staff.id, wholeWard(req)); });
  };
}

Handler acknowledgeAlertHandler(const Deps& deps) {
  if (!deps.Alerts) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That could not be read.");
    AcknowledgeBody body;
    if (!readBody(req, res, body, "That could not be read.")) return;
    const auto& staff = mustSession(req)->staff;
    answer(res, deps.Logger, [&] {
      deps.Alerts->Acknowledge(req.ctx, *id, body.note, staff, wholeWard(req));
      return deps.Alerts->List(req.ctx, staff.id, wholeWard(req));
    });
  };
}

}  // namespace

void addAlertsHandlers(Registry& r) {
  r.emplace("alertsHandler", alertsHandler);
  r.emplace("acknowledgeAlertHandler", acknowledgeAlertHandler);
}

}  // namespace sv::http
