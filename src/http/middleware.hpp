#pragma once
// The layers of the root chain and the time-out layer of the API groups.

#include <atomic>
#include <chrono>
#include <string>

#include "core/log.hpp"
#include "http/message.hpp"

namespace sv::http {

// Takes the request's X-Request-Id, or makes "<prefix>-<count>" with a prefix fixed for the
// process and a running count of six digits.
Middleware requestID();

// Catches what escapes the handler. An sv::Error is a service failure the handler did not
// answer itself: it is answered by `respond`. Anything else is a fault: written to the
// standard error stream and answered 500 with an empty body (nothing for a websocket upgrade).
Middleware recoverer(Logger log);

// Gives the request a deadline `limit` from now. When the chain returns after the deadline
// without having answered, the answer is 504 with no body; an answer already written stands.
Middleware timeout(std::chrono::milliseconds limit);

}  // namespace sv::http
