// The daily check-in's settings: what it sends, whether the clinic agreed, and the switch.
#include <boost/describe.hpp>

#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/setup/checkins.hpp"
#include "modules/setup/handlers.hpp"

namespace sv::http {

namespace {

struct checkinBody {
  // Off by default, so a body built without a choice never agrees for the clinic.
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(checkinBody, (), (enabled))

Handler checkinSettingsHandler(const Deps& deps) {
  // Decided once, when the handler is built, so the lambda below can use Checkins without testing
  // it again.
  if (!deps.Checkins) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.Checkins->Settings(req.ctx); });
  };
}

Handler setCheckinHandler(const Deps& deps) {
  if (!deps.Checkins) return notBuilt;
  return [deps](Request& req, Response& res) {
    // SetEnabled stores the choice before the reply; the next Due reads it afresh, so no restart
    // is needed.
    answerBody<checkinBody>(req, res, deps.Logger, "That setting could not be read.",
                            [&](const checkinBody& in) { deps.Checkins->SetEnabled(req.ctx, in.enabled); });
  };
}

}  // namespace

void addCheckinHandlers(Registry& r) {
  r.emplace("checkinSettingsHandler", checkinSettingsHandler);
  r.emplace("setCheckinHandler", setCheckinHandler);
}

}  // namespace sv::http
