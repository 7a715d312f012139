#pragma once
// The modules of the program, in the order they are assembled (each after those it uses), and
// the handler registry they make with the frame's own handlers.

#include "http/registry.hpp"

namespace sv::app {

struct Assembly;

// Builds every module's services into the assembly, in the module list's order.
void assembleModules(Assembly& a);

// Every built handler, by constructor name: the frame's and each module's.
const http::Registry& handlerRegistry();

// The registry's forms of the router's pieces (tests and the route listing use them).
http::Handler registryHandler(const http::Route& r, const http::Deps& deps);
bool routeBuilt(const http::Route& r);
http::Middleware registryAgentGuard(const http::Deps& deps);
http::Router registryRouter(const http::Deps& deps);

}  // namespace sv::app
