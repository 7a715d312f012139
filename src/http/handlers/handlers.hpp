#pragma once
// The handler registry: each domain's file of handlers adds its constructors by name, and the
// route table refers to them by those names. The server's router is the table over the registry.

#include <map>
#include <string_view>

#include "http/deps.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"

namespace sv::http {

// A constructor the route table names: a handler from Deps; a handler from Deps and the text
// argument the table gives the route (the same constructor serving several routes, e.g. "op" and
// "bills"); or a guard, a middleware from Deps (agentOnly).
struct HandlerFactory {
  Handler (*plain)(const Deps&) = nullptr;
  Handler (*withArg)(const Deps&, std::string_view) = nullptr;
  Middleware (*guard)(const Deps&) = nullptr;

  HandlerFactory(Handler (*f)(const Deps&)) : plain(f) {}
  HandlerFactory(Handler (*f)(const Deps&, std::string_view)) : withArg(f) {}
  HandlerFactory(Middleware (*f)(const Deps&)) : guard(f) {}

  Handler operator()(const Deps& d) const { return plain(d); }
};
using Registry = std::map<std::string_view, HandlerFactory, std::less<>>;

// Every built handler, by constructor name.
const Registry& handlerRegistry();

// Makes a route's handler from its constructor in the registry; a name not registered answers 501.
Handler registryHandler(const Route& r, const Deps& deps);

// Whether the registry holds the route's constructor (false: the route answers 501).
bool routeBuilt(const Route& r);

// The agent group's guard, the registry's agentOnly; until that is built, a guard that answers
// 501, so that no agent route runs unguarded.
Middleware registryAgentGuard(const Deps& deps);

// The route tree over the registry (tests add to it).
Router registryRouter(const Deps& deps);

// registryRouter(deps).handler(): what the listeners serve.
Handler NewRouter(const Deps& deps);

// One per domain file of handlers.
void addFrameHandlers(Registry& r);
void addFeedHandlers(Registry& r);
void addPWAHandlers(Registry& r);
void addAuthHandlers(Registry& r);
void addStaffHandlers(Registry& r);
void addReceptionHandlers(Registry& r);
void addRolesHandlers(Registry& r);
void addResetHandlers(Registry& r);
void addOwnerHandlers(Registry& r);
void addPackagesHandlers(Registry& r);
void addAppointmentsHandlers(Registry& r);
void addMessagesHandlers(Registry& r);
void addPrintHandlers(Registry& r);
void addBillingHandlers(Registry& r);
void addResultsHandlers(Registry& r);
void addLabHandlers(Registry& r);
void addClinicalHandlers(Registry& r);
void addRefundsHandlers(Registry& r);
void addUPIHandlers(Registry& r);
void addTemplatesHandlers(Registry& r);
void addVaccinesHandlers(Registry& r);
void addQCHandlers(Registry& r);
void addQCChartHandlers(Registry& r);
void addCasualtyHandlers(Registry& r);
void addCertificatesHandlers(Registry& r);
void addReadsHandlers(Registry& r);
void addRxCopiesHandlers(Registry& r);
void addLabReportsHandlers(Registry& r);
void addPharmacyHandlers(Registry& r);
void addBrandingHandlers(Registry& r);
void addDispensingHandlers(Registry& r);
void addSamplesHandlers(Registry& r);

}  // namespace sv::http
