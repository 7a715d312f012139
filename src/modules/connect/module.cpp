// The device agent's server side: pairing, the agent routes' guard and the owner's page. It stands
// beside the analysers, whose links it restarts when an analyser moves behind an agent or back.
#include "assembly/assembly.hpp"
#include "modules/connect/connect.hpp"
#include "modules/connect/handlers.hpp"

namespace sv::modules::connect {

void assemble(app::Assembly& a) {
  auto& analysers = app::built(a.deps.Analysers, "analysers");
  auto& radiology = app::built(a.deps.Radiology, "radiology");
  a.deps.Connect = &a.make<service::Connect>(a.db, analysers, a.clock, a.config.Edition == config::Edition::SaaS)
                        .WithRadiology(radiology, a.log);
}

void addHandlers(http::Registry& r) {
  http::addConnectHandlers(r);
  http::addAgentHandlers(r);
}

}  // namespace sv::modules::connect
