#pragma once
// The device agent's route constructors, added to the handler registry by the module's assembly
// step, and what every agent route shares: the agent a request was admitted for and the answer of
// the agent's errors.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "http/registry.hpp"
#include "platform/net.hpp"

namespace sv::http {

void addConnectHandlers(Registry& r);
// The routes a paired agent calls (handlers_agent.cpp).
void addAgentHandlers(Registry& r);

// The guard of every route under /api/connect/agent: admits a request by the agent's key in the
// Authorization header ("Bearer " and the key; a header without that prefix is taken whole) and,
// hosted, binds it to the key's clinic until the handler is done. Refused with 401, or 503 when
// the clinic cannot be bound.
Middleware agentOnly(const Deps& deps);

// The agent that agentOnly admitted the request for; 0 for a request it did not admit.
std::int64_t agentOf(const Request& req) noexcept;

// The answer of every device agent route: the code and agent refusals 401, a computer without a
// name and an unknown kind of device 400, anything else through respond.
void respondConnect(Response& res, const std::exception& e, const Logger& log);

// Where an agent on the clinic network finds this server: "http://", the first of the computer's
// private addresses, ":" and the port; empty without an address or a port.
std::string agentAddress(const std::vector<platform::IPv4>& addresses, const std::string& port);

}  // namespace sv::http
