// ABDM: the relay client's settings, inbox and connection, the settings page and the doctors'
// HPR IDs, ABHA at the desk, and Scan and Share. The services exist in both editions; only the hosted one has
// their routes and the relay pass.
#include "assembly/assembly.hpp"
#include "http/profile.hpp"
#include "modules/abdm/abha_desk.hpp"
#include "modules/abdm/abdm.hpp"
#include "modules/abdm/handlers.hpp"
#include "modules/abdm/scan_share.hpp"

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

// The signed-in profile with whether ABHA at the desk and Scan and Share are on; everything else
// from the sources assembled before.
class WithABHA final : public http::ProfileSources {
 public:
  WithABHA(std::shared_ptr<const http::ProfileSources> before, const service::ABHADesk& desk,
           const service::ScanShare& share)
      : before_(std::move(before)), desk_(desk), share_(share) {}
  bool HasWards(const Ctx& ctx) const override { return before_->HasWards(ctx); }
  void Receipts(const Ctx& ctx, http::ReceiptFormats& out) const override { before_->Receipts(ctx, out); }
  std::optional<http::UpdateOffer> Available(const Ctx& ctx) const override { return before_->Available(ctx); }
  bool HasABHADesk() const override { return true; }
  bool ABHAEnabled(const Ctx& ctx) const override { return desk_.Enabled(ctx); }
  bool HasScanShare() const override { return true; }
  bool ScanShareEnabled(const Ctx& ctx) const override { return share_.Enabled(ctx); }

 private:
  std::shared_ptr<const http::ProfileSources> before_;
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
  a.deps.Profile = std::make_shared<WithABHA>(
      a.deps.Profile ? a.deps.Profile : std::make_shared<const http::ProfileSources>(), desk, share);
  if (a.ports.ABDM) a.ports.ABDM = &a.make<RelayPass>(abdm, share, a.log);
}

void addHandlers(http::Registry& r) {
  http::addABDMSettingsHandlers(r);
  http::addABHAHandlers(r);
}

}  // namespace sv::modules::abdm
