// ABDM: the relay client's settings, inbox and connection, the settings page and the doctors'
// HPR IDs, ABHA at the desk, and Scan and Share. The services exist in both editions; only the hosted one has
// their routes and the relay pass.
#include "assembly/assembly.hpp"
#include "http/profile.hpp"
#include "modules/abdm/abha_desk.hpp"
#include "modules/abdm/abdm.hpp"
#include "modules/abdm/handlers.hpp"
#include "modules/abdm/queries.hpp"
#include "modules/abdm/scan_share.hpp"
#include "store/db.hpp"

namespace sv::modules::abdm {

namespace {

// The relay loop's view of the services: one pass for the bound clinic, its shared profiles
// answered once what the relay held is kept.
class RelayPass final : public app::Relay {
 public:
  RelayPass(service::ABDM& abdm, service::ScanShare& share, Logger log)
      : abdm_(abdm), share_(share), log_(std::move(log)) {}
  void Collect(const Ctx& ctx) override {
    if (!abdm_.Collect(ctx)) return;
    try {
      share_.Answer(ctx);
    } catch (const std::exception& e) {  // clean-up: the messages wait for the next pass; a stop records nothing
      if (!ctx.done()) log_.warn("could not answer a Scan and Share profile", {{"error", e}});
    }
  }

 private:
  service::ABDM& abdm_;
  service::ScanShare& share_;
  Logger log_;
};

// Whether ABHA at the desk and Scan and Share are on, from one read of the settings both need.
class SwitchesPart final : public http::ProfilePart {
 public:
  SwitchesPart(const service::ABDM& abdm, const service::ABHADesk& desk, const service::ScanShare& share)
      : ProfilePart(service::q::abdm_profile_switches, 4, "could not read whether ABHA and Scan and Share are on"),
        abdm_(abdm),
        desk_(desk),
        share_(share) {}
  bool Asked(const http::ProfileAsk& ask) const override { return ask.abdm; }
  void Read(const Ctx& ctx, const store::Rows& row, int first, http::Profile& out) const override {
    std::map<std::string, std::string, std::less<>> v;
    int column = first;
    for (const char* key : {"abdm.abha", "abdm.scan_share", "abdm.hfr_id", "abdm.relay_key"})
      if (auto value = row.get<std::optional<std::string>>(column++)) v.emplace(key, std::move(*value));
    abdm_.openKey(ctx, v);
    out.abha = desk_.Enabled(v);
    out.scanShare = share_.Enabled(v);
  }

 private:
  const service::ABDM& abdm_;
  const service::ABHADesk& desk_;
  const service::ScanShare& share_;
};

}  // namespace

void assemble(app::Assembly& a) {
  auto& abdm = a.make<service::ABDM>(a.db, service::Sealer::FromKey(a.config.SecretKey, a.config.DataDir), a.log,
                                     a.config.DevMode, service::builtPlaces(), a.clock);
  a.deps.ABDM = &abdm;
  auto& desk = a.make<service::ABHADesk>(a.db, abdm, a.clock);
  a.deps.ABHA = &desk;
  auto& share = a.make<service::ScanShare>(a.db, abdm, desk, a.log, a.clock);
  a.deps.ScanShare = &share;
  http::addProfilePart(a.deps, std::make_shared<SwitchesPart>(abdm, desk, share));
  if (a.ports.ABDM) a.ports.ABDM = &a.make<RelayPass>(abdm, share, a.log);
}

void addHandlers(http::Registry& r) {
  http::addABDMSettingsHandlers(r);
  http::addABHAHandlers(r);
}

}  // namespace sv::modules::abdm
