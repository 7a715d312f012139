#pragma once
// The routes that still answer 501, grouped by the subsystem that builds their handlers, so the
// remaining work stays in sight. `unbuilt_routes` prints it for the server's own registry.

#include <functional>
#include <string>

#include "http/routes.hpp"

namespace sv::test {

// One heading per subsystem with work left ("10 Analysers and the device agent: 37 of 39 routes"),
// then a line per route: method, path and the constructor it waits for. The routes of the hosted
// edition only are left out unless `hosted`. An agent route answers 501 while agentOnly is not
// built, whatever its handler.
std::string unbuiltRoutes(bool hosted, const std::function<bool(const http::Route&)>& built, bool agentOnlyBuilt);

// The same for the handlers registered in this build.
std::string unbuiltRoutes(bool hosted);

}  // namespace sv::test
