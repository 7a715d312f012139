// Set-up: the clinic edition's first-run set-up, the hosted edition's sign-up, and the daily
// usage check-in with the notice of a newer release.
#include "assembly/assembly.hpp"
#include "modules/setup/clinic_setup.hpp"
#include "modules/setup/handlers.hpp"

namespace sv::modules::setup {

void assemble(app::Assembly& a) {
  a.deps.Setup = &a.make<service::ClinicSetup>(a.db, a.clock, a.config.DataDir,
                                               a.config.Edition == config::Edition::SaaS, a.log);
}

void addHandlers(http::Registry& r) {
  http::addSetupHandlers(r);
  http::addRegisterHandlers(r);
}

}  // namespace sv::modules::setup
