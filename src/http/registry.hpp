#pragma once
// The handler registry: each module's handler files add their constructors by name, and the route
// table refers to them by those names. The server's router is the table over the registry, which
// the application makes from the frame's handlers and every module's.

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

// Makes a route's handler from its constructor in the registry; a name not registered answers 501.
Handler registryHandler(const Registry& registry, const Route& r, const Deps& deps);

// Whether the registry holds the route's constructor (false: the route answers 501).
bool routeBuilt(const Registry& registry, const Route& r);

// The agent group's guard, the registry's agentOnly; until that is built, a guard that answers
// 501, so that no agent route runs unguarded.
Middleware registryAgentGuard(const Registry& registry, const Deps& deps);

// The route tree over the registry.
Router registryRouter(const Registry& registry, const Deps& deps);

// The frame's own handlers: health, the live feed, the printers.
void addFrameHandlers(Registry& r);
void addFeedHandlers(Registry& r);
void addPrintHandlers(Registry& r);

}  // namespace sv::http
