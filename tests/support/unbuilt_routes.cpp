/*
 * Builds the report of routes that still answer 501 by walking the HTTP route sections once,
 * totting up the edition's routes by subsystem number and keeping a line for each unbuilt one. The
 * three-argument overload does this work and takes the built test as a function, so it needs no
 * registry. The one-argument overload passes it the app's own handlers and whether agentOnly is
 * registered with a guard.
 */
#include "app/modules.hpp"
#include "support/unbuilt_routes.hpp"

#include <fmt/format.h>

#include <map>
#include <vector>

#include "http/registry.hpp"

namespace sv::test {

namespace {

// Indexed by a route's subsystem number, so a new name must go at its own number; entry 0 is only
// a filler.
constexpr std::string_view subsystemNames[] = {
    "",
    "Server core",
    "HTTP frame",
    "Staff identity and access",
    "Front desk and patient messaging",
    "Billing",
    "Outpatient clinical work",
    "Documents, printing and branding",
    "Pharmacy",
    "Laboratory",
    "Analysers and the device agent",
    "Radiology and imaging",
    "Wards and stays",
    "Stay billing and settlement",
    "Inpatient clinical records",
    "Staff attendance, leave and payroll",
    "Reports, analytics, tax and payouts",
    "National health ID (ABDM)",
    "Setup, backup and updates",
};

// Numbers outside 1 to 18 print as "?", so a route with a new number still shows up in the report.
std::string_view subsystemName(int n) {
  return n > 0 && n < int(std::size(subsystemNames)) ? subsystemNames[n] : std::string_view("?");
}

}  // namespace

std::string unbuiltRoutes(bool hosted, const std::function<bool(const http::Route&)>& built, bool agentOnlyBuilt) {
  struct Subsystem {
    int routes = 0;
    std::vector<std::string> lines;
  };
  // Ordered by number, which is also the order of the headings.
  std::map<int, Subsystem> bySubsystem;
  int all = 0, left = 0;
  for (auto& s : http::routeSections()) {
    if (s.hostedOnly && !hosted) continue;
    for (auto& r : s.routes) {
      ++all;
      auto& sub = bySubsystem[r.subsystem];
      ++sub.routes;
      // An agent route with a built handler is still listed while agentOnly is missing, with a
      // note saying so.
      bool guardMissing = s.group == http::Group::Agent && !agentOnlyBuilt;
      if (built(r) && !guardMissing) continue;
      ++left;
      std::string line = fmt::format("  {:<4} {:<50} {}", r.method, r.path, r.handler);
      if (!r.arg.empty()) line += fmt::format(" ({})", r.arg);
      if (guardMissing && built(r)) line += " (waits for agentOnly)";
      sub.lines.push_back(std::move(line));
    }
  }
  std::string out = fmt::format("Routes still answering 501, {} edition: {} of {}\n", hosted ? "hosted" : "clinic",
                                left, all);
  for (auto& [n, sub] : bySubsystem) {
    // A finished subsystem gets no heading, though its routes are in the total above.
    if (sub.lines.empty()) continue;
    out += fmt::format("\n{} {}: {} of {} routes\n", n, subsystemName(n), sub.lines.size(), sub.routes);
    for (auto& l : sub.lines) out += l + "\n";
  }
  return out;
}

std::string unbuiltRoutes(bool hosted) {
  auto& registry = app::handlerRegistry();
  auto agentOnly = registry.find(std::string_view("agentOnly"));
  return unbuiltRoutes(hosted, app::routeBuilt, agentOnly != registry.end() && agentOnly->second.guard);
}

}  // namespace sv::test
