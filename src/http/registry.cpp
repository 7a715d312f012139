/*
 * Turns the handler names of the route table into handlers by looking them up in the registry. The
 * router is built from two callbacks, one resolving a route and one the agent guard, and both fall
 * back to notBuilt when the name is absent. A route whose constructor has the wrong form throws
 * instead.
 */
#include "http/registry.hpp"

#include "core/error.hpp"
#include "http/respond.hpp"

namespace sv::http {

namespace {

const HandlerFactory* registered(const Registry& built, std::string_view name) {
  auto it = built.find(name);
  return it == built.end() ? nullptr : &it->second;
}

}  // namespace

bool routeBuilt(const Registry& registry, const Route& r) {
  auto* f = registered(registry, r.handler);
  return f && (f->plain || f->withArg);
}

Handler registryHandler(const Registry& registry, const Route& r, const Deps& deps) {
  auto* f = registered(registry, r.handler);
  if (!f) return notBuilt;
  // A constructor registered in the wrong form is a programming fault: it stops the start.
  if (f->guard) throw errorf("route {} {}: {} is a guard, not a handler", r.method, r.path, r.handler);
  // An empty argument counts as none given, so a constructor that takes one cannot be reached with
  // empty text.
  if (r.arg.empty()) {
    if (!f->plain) throw errorf("route {} {}: {} needs an argument the table does not give", r.method, r.path, r.handler);
    return f->plain(deps);
  }
  if (!f->withArg) throw errorf("route {} {}: {} takes no argument, the table gives {}", r.method, r.path, r.handler, quote(r.arg));
  return f->withArg(deps, r.arg);
}

Middleware registryAgentGuard(const Registry& registry, const Deps& deps) {
  if (auto* f = registered(registry, "agentOnly"); f && f->guard) return f->guard(deps);
  // The wrapped handler is dropped here, also when agentOnly is registered but not as a guard.
  return [](Handler) -> Handler { return notBuilt; };
}

Router registryRouter(const Registry& registry, const Deps& deps) {
  return buildRouter(
      deps, [&registry](const Route& r, const Deps& d) { return registryHandler(registry, r, d); },
      [&registry](const Deps& d) { return registryAgentGuard(registry, d); });
}

}  // namespace sv::http
