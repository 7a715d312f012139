// The ABDM settings page: the facility, the relay, the switches, the reception's QR and the
// doctors' HPR IDs.
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/abdm/abdm.hpp"
#include "modules/abdm/handlers.hpp"
#include "upi/upi.hpp"

namespace sv::http {

namespace {

Handler abdmSettingsHandler(const Deps& deps) {
  // Decided once, when the route is made: without the module its handler is notBuilt, so the
  // handlers below can use deps.ABDM without a test.
  if (!deps.ABDM) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.ABDM->Settings(req.ctx); });
  };
}

Handler saveABDMSettingsHandler(const Deps& deps) {
  if (!deps.ABDM) return notBuilt;
  return [deps](Request& req, Response& res) {
    service::ABDMSave body;
    // A false return ends the request here, before anything is saved.
    if (!readBody(req, res, body, "Those settings could not be read.")) return;
    answer(res, deps.Logger, [&] {
      deps.ABDM->Save(req.ctx, std::move(body));
      // The settings are read again after the save, so the page shows what was stored: the ID in
      // capitals, and the built-in relay when the address was left empty.
      return deps.ABDM->Settings(req.ctx);
    });
  };
}

Handler shareQRHandler(const Deps& deps) {
  if (!deps.ABDM) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      auto page = deps.ABDM->Settings(req.ctx);
      // Settings leaves the QR empty exactly when there is no facility ID, hence a 409 that asks
      // for it.
      if (page.shareQr.empty()) throw refuse(service::ErrNoFacility, 409);
      writeSVG(res, upi::SVG(page.shareQr));
    });
  };
}

Handler setHPRHandler(const Deps& deps) {
  if (!deps.ABDM) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That doctor could not be identified.");
    service::HPRBody body;
    if (!readBody(req, res, body, "That ID could not be read.")) return;
    answer(res, deps.Logger, [&] { deps.ABDM->SetHPR(req.ctx, *id, body.hprId); });
  };
}

}  // namespace

// Stores the constructors under their names without calling them; each looks at deps.ABDM only
// when it is given its Deps.
void addABDMSettingsHandlers(Registry& r) {
  r.emplace("abdmSettingsHandler", abdmSettingsHandler);
  r.emplace("saveABDMSettingsHandler", saveABDMSettingsHandler);
  r.emplace("shareQRHandler", shareQRHandler);
  r.emplace("setHPRHandler", setHPRHandler);
}

}  // namespace sv::http
