#include "http/handlers/handlers.hpp"

#include "core/error.hpp"
#include "http/respond.hpp"

namespace sv::http {

const Registry& handlerRegistry() {
  // Filled on the first call and const from then on. C++ makes this initialisation run once even
  // when threads race to it.
  static const Registry registry = [] {
    Registry r;
    addFrameHandlers(r);
    addFeedHandlers(r);
    addPWAHandlers(r);
    addAuthHandlers(r);
    addStaffHandlers(r);
    addReceptionHandlers(r);
    addRolesHandlers(r);
    addResetHandlers(r);
    addOwnerHandlers(r);
    addPackagesHandlers(r);
    addAppointmentsHandlers(r);
    addMessagesHandlers(r);
    addPrintHandlers(r);
    addBillingHandlers(r);
    addResultsHandlers(r);
    addLabHandlers(r);
    addClinicalHandlers(r);
    addRefundsHandlers(r);
    addUPIHandlers(r);
    addTemplatesHandlers(r);
    addVaccinesHandlers(r);
    addQCHandlers(r);
    addQCChartHandlers(r);
    addCasualtyHandlers(r);
    addCertificatesHandlers(r);
    addReadsHandlers(r);
    addRxCopiesHandlers(r);
    addLabReportsHandlers(r);
    addPharmacyHandlers(r);
    addBrandingHandlers(r);
    addDispensingHandlers(r);
    addSamplesHandlers(r);
    return r;
  }();
  return registry;
}

namespace {

// Null when the name is unknown. The pointer leads into the static registry, so callers may keep
// it.
const HandlerFactory* registered(std::string_view name) {
  auto& built = handlerRegistry();
  auto it = built.find(name);
  return it == built.end() ? nullptr : &it->second;
}

}  // namespace

// A name registered as a guard counts as not built. The route's argument is not looked at here;
// registryHandler checks that the form fits it.
bool routeBuilt(const Route& r) {
  auto* f = registered(r.handler);
  return f && (f->plain || f->withArg);
}

Handler registryHandler(const Route& r, const Deps& deps) {
  auto* f = registered(r.handler);
  if (!f) return notBuilt;
  // A constructor registered in the wrong form is a programming fault: it stops the start.
  if (f->guard) throw errorf("route {} {}: {} is a guard, not a handler", r.method, r.path, r.handler);
  // The argument picks the form: a route with "bills" needs withArg, and one with an empty
  // argument needs plain.
  if (r.arg.empty()) {
    if (!f->plain) throw errorf("route {} {}: {} needs an argument the table does not give", r.method, r.path, r.handler);
    return f->plain(deps);
  }
  if (!f->withArg) throw errorf("route {} {}: {} takes no argument, the table gives {}", r.method, r.path, r.handler, quote(r.arg));
  return f->withArg(deps, r.arg);
}

// The fallback also covers "agentOnly" registered as something other than a guard. It discards the
// handler it is given, so the wrapped route never runs.
Middleware registryAgentGuard(const Deps& deps) {
  if (auto* f = registered("agentOnly"); f && f->guard) return f->guard(deps);
  return [](Handler) -> Handler { return notBuilt; };
}

Router registryRouter(const Deps& deps) { return buildRouter(deps, registryHandler, registryAgentGuard); }

Handler NewRouter(const Deps& deps) { return registryRouter(deps).handler(); }

}  // namespace sv::http
