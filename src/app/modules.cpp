/*
 * Expands one module list three times: to declare each module's two steps, to run the assembly
 * steps in list order, and to collect handlers into a single registry. That registry is built on
 * first use and shared by the router, route and agent guard functions below, which only pass it on
 * to their http namesakes.
 */
#include "app/modules.hpp"

#include "assembly/assembly.hpp"

// The module list. A module is its folder under src/modules, whose module.cpp defines the two
// steps below in namespace sv::modules::<name>; adding one is adding its line here, after the
// modules it uses.
#define SV_MODULES(X) \
  X(identity)         \
  X(documents)        \
  X(billing)          \
  X(desk)             \
  X(outpatient)       \
  X(wards)            \
  X(staybilling)      \
  X(inpatient)        \
  X(lab)              \
  X(records)          \
  X(analysers)        \
  X(pharmacy)         \
  X(radiology)        \
  X(connect)          \
  X(payroll)          \
  X(reports)          \
  X(abdm)             \
  X(setup)

// Opens a namespace itself, so it must be expanded at file scope, before sv::app is opened. For
// lab it declares sv::modules::lab::assemble and sv::modules::lab::addHandlers.
#define SV_DECLARE(name)                     \
  namespace sv::modules::name {              \
  void assemble(app::Assembly& a);           \
  void addHandlers(http::Registry& registry); \
  }
SV_MODULES(SV_DECLARE)
#undef SV_DECLARE

namespace sv::app {

void assembleModules(Assembly& a) {
#define SV_ASSEMBLE(name) modules::name::assemble(a);
  // List order matters here: a step may take services that earlier steps left in the assembly.
  SV_MODULES(SV_ASSEMBLE)
#undef SV_ASSEMBLE
}

const http::Registry& handlerRegistry() {
  // A function-local static is initialised once even when threads race to the first call, and the
  // returned reference stays valid until the program exits.
  static const http::Registry registry = [] {
    http::Registry r;
    http::addFrameHandlers(r);
    http::addFeedHandlers(r);
    http::addPrintHandlers(r);
#define SV_HANDLERS(name) modules::name::addHandlers(r);
    SV_MODULES(SV_HANDLERS)
#undef SV_HANDLERS
    return r;
  }();
  return registry;
}

http::Handler registryHandler(const http::Route& r, const http::Deps& deps) {
  return http::registryHandler(handlerRegistry(), r, deps);
}

bool routeBuilt(const http::Route& r) { return http::routeBuilt(handlerRegistry(), r); }

http::Middleware registryAgentGuard(const http::Deps& deps) {
  return http::registryAgentGuard(handlerRegistry(), deps);
}

http::Router registryRouter(const http::Deps& deps) { return http::registryRouter(handlerRegistry(), deps); }

}  // namespace sv::app
