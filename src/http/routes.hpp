#pragma once
// The server's one HTTP handler: the root chain, the route trees and groups with their guards,
// and the web client for every path that matches no route. The route table itself is data
// (routeSections), so tests, the report of unbuilt routes and the benchmark walk the very table
// the server serves.

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/deps.hpp"
#include "http/router.hpp"

namespace sv::http {

// Where a section of routes sits, which decides the layers in front of it.
enum class Group : unsigned char {
  Root,       // after the root chain, nothing more
  Device,     // the attendance devices' push routes under /iclock: no session, no time-out, no limiter
  Pairing,    // pairing a device agent: no session, no time-out, no limiter
  Agent,      // agentOnly, also before a body is read: no time-out, no limiter
  Public,     // 30 s time-out, the public limiter (and a strict limiter on routes marked so)
  SignedIn,   // requireAuth, 30 s time-out, then the section's permission list when it has one;
              // an upload passes these before its body is read
  Websocket,  // requireAuth only: no time-out, no limiter
};

// One route. Built with get()/post() and the modifiers below, so a row says only what differs.
struct Route {
  std::string_view method;   // "GET" or "POST"
  std::string_view path;     // whole, group prefix included; "{name}" is a parameter
  std::string_view handler;  // the constructor's name in the handler registry
  int subsystem = 0;         // who builds the handler (the report of unbuilt routes groups by it)
  std::string_view arg = {};    // the argument the constructor is given, for those that take one
  std::string_view guard = {};  // a permission list of this route alone, checked after its section's
  bool strict = false;          // public routes: a strict limiter of the route's own
  // The body the server holds for the route: by default the first MaxJSONBody bytes (all that
  // decodeBody reads).
  BodyLimit body = {};
  // The time-out of a signed-in route that may run longer than its group's 30 s; 0 for the group's.
  std::chrono::seconds limit{0};
  // Agent routes: the constructor of what the route checks before its body is read, after the
  // agent's key; none for the key alone.
  std::string_view check = {};

  constexpr Route with(std::string_view a) const {
    Route r = *this;
    r.arg = a;
    return r;
  }
  constexpr Route only(std::string_view g) const {
    Route r = *this;
    r.guard = g;
    return r;
  }
  constexpr Route strictLimit() const {
    Route r = *this;
    r.strict = true;
    return r;
  }
  // A route that reads only the first `bytes` of its body: the handler gets those.
  constexpr Route cutAt(std::size_t bytes) const {
    Route r = *this;
    r.body = {bytes, false};
    return r;
  }
  constexpr Route checkedBy(std::string_view constructor) const {
    Route r = *this;
    r.check = constructor;
    return r;
  }
  constexpr Route timeLimit(std::chrono::seconds s) const {
    Route r = *this;
    r.limit = s;
    return r;
  }
  // An upload that may be larger than memory: its body goes to a temporary file (Request::
  // bodyFile), a body over `bytes` answered 413 (with `tooLarge` as its error when given).
  constexpr Route spooled(std::size_t bytes, std::string_view tooLarge = {}) const {
    Route r = *this;
    r.body = {bytes, true, true, tooLarge};
    return r;
  }
  // A handler that never blocks, run on the connection's I/O thread (BodyLimit::atOnce).
  constexpr Route answeredAtOnce() const {
    Route r = *this;
    r.body.atOnce = true;
    return r;
  }
  // An upload: a body over `bytes` is answered 413 before the handler.
  constexpr Route upload(std::size_t bytes) const {
    Route r = *this;
    r.body = {bytes, true};
    return r;
  }
};

constexpr Route get(std::string_view path, std::string_view handler, int subsystem) {
  return {"GET", path, handler, subsystem};
}
constexpr Route post(std::string_view path, std::string_view handler, int subsystem) {
  return {"POST", path, handler, subsystem};
}

// Routes that share their layers. A permission list is entries separated by blanks, each a key
// ("care.patients") or a key and scope ("clinic.analytics:all"); any one entry admits.
struct Section {
  std::string_view what;  // what the routes serve, one line
  Group group;
  std::string_view guard;  // signed-in sections: the list of the section, empty for none
  std::span<const Route> routes;
  bool nested = false;      // a group inside the previous section: that section's list runs first
  bool hostedOnly = false;  // exists only when the edition is the hosted one
  bool offlineOnly = false;  // exists only in the clinic edition
};

// The whole table, in the order the router registers it.
std::span<const Section> routeSections();

// The permission entries of a list ("a b:c" -> {"a", "b:c"}).
std::vector<std::string> permEntries(std::string_view list);

// Makes a route's handler; the server's maker is the handler registry's (http/handlers), tests
// pass their own.
using HandlerMaker = std::function<Handler(const Route&, const Deps&)>;

// Makes the agent group's guard.
using GuardMaker = std::function<Middleware(const Deps&)>;

// The route tree over the handlers' dependencies, before it becomes a handler (tests add to it).
// Throws when a route's constructor is registered in a form the table cannot call.
Router buildRouter(const Deps& deps, const HandlerMaker& make, const GuardMaker& agentGuard);

}  // namespace sv::http
