// The first-run set-up's public routes: the state the set-up page reads, and the install. Until
// the clinic is set up they need no session, so the install is taken only from the server's own
// machine or with the first owner's PIN.
#include <memory>

#include "http/registry.hpp"
#include "http/respond.hpp"
#include "http/setup_gate.hpp"
#include "modules/identity/setup.hpp"
#include "modules/setup/clinic_setup.hpp"
#include "modules/setup/handlers.hpp"

namespace sv::http {

namespace {

constexpr std::string_view SetUpAlready = "This clinic is already set up. Sign in instead.";

// The install's own sentences; every other error (a name missing, a PIN refused, a failed
// statement) goes to respond with the service's text.
void respondInstall(Response& res, const std::exception& e, const Logger& log) {
  if (is(e, service::ErrSetUpAlready)) return writeError(res, 409, SetUpAlready);
  if (is(e, service::ErrAgreementsNeeded))
    return writeError(res, 400, "The terms and the privacy policy must both be accepted.");
  if (is(e, service::ErrBackupFolder))
    return writeError(res, 400, "That backup folder cannot be written to. Choose another.");
  respond(res, e, log);
}

Handler setupStateHandler(const Deps& deps) {
  if (!deps.Setup) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.Setup->State(req.ctx); });
  };
}

Handler installHandler(const Deps& deps) {
  if (!deps.Setup) return notBuilt;
  auto gate = std::make_shared<const SetupGate>(deps.Config);
  return [deps, gate](Request& req, Response& res) {
    if (hosted(deps)) return writeError(res, 409, SetUpAlready);
    service::InstallRequest body;
    if (!readBody(req, res, body, "That form could not be read.")) return;
    if (!gate->admits(req, body.setupPin)) return writeError(res, 403, SetupElsewhere);
    answer(res, deps.Logger, [&] { deps.Setup->Install(req.ctx, body); }, respondInstall);
  };
}

}  // namespace

void addSetupHandlers(Registry& r) {
  r.emplace("setupStateHandler", setupStateHandler);
  r.emplace("installHandler", installHandler);
}

}  // namespace sv::http
