#pragma once
// The server's one HTTP handler: the root chain, the route trees and groups with their guards,
// and the web client for every path that matches no route.

#include "http/deps.hpp"
#include "http/router.hpp"

namespace sv::http {

// The route tree over the handlers' dependencies, before it becomes a handler (tests add to it).
Router buildRouter(const Deps& deps);

// buildRouter(deps).handler(): what the listeners serve.
Handler NewRouter(const Deps& deps);

}  // namespace sv::http
