// ABDM: the relay client's settings, inbox and connection, the settings page and the doctors'
// HPR IDs. The service exists in both editions; only the hosted one has its routes and its pass.
#include "assembly/assembly.hpp"
#include "modules/abdm/abdm.hpp"
#include "modules/abdm/handlers.hpp"

namespace sv::modules::abdm {

namespace {

// The relay loop's view of the service: one pass for the bound clinic.
class RelayPass final : public app::Relay {
 public:
  explicit RelayPass(service::ABDM& abdm) : abdm_(abdm) {}
  void Collect(const Ctx& ctx) override { abdm_.Collect(ctx); }

 private:
  service::ABDM& abdm_;
};

}  // namespace

void assemble(app::Assembly& a) {
  auto& abdm = a.make<service::ABDM>(a.db, service::Sealer::FromKey(a.config.SecretKey, a.config.DataDir), a.log,
                                     a.config.DevMode, service::builtPlaces(), a.clock);
  a.deps.ABDM = &abdm;
  if (a.ports.ABDM) a.ports.ABDM = &a.make<RelayPass>(abdm);
}

void addHandlers(http::Registry& r) { http::addABDMSettingsHandlers(r); }

}  // namespace sv::modules::abdm
