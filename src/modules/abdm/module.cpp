// ABDM: the relay client's settings, inbox and connection, the settings page and the doctors'
// HPR IDs, and ABHA at the desk. The services exist in both editions; only the hosted one has
// their routes and the relay pass.
#include "assembly/assembly.hpp"
#include "http/profile.hpp"
#include "modules/abdm/abha_desk.hpp"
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

// The signed-in profile with whether ABHA at the desk is on; everything else from the sources
// assembled before.
class WithABHA final : public http::ProfileSources {
 public:
  WithABHA(std::shared_ptr<const http::ProfileSources> before, const service::ABHADesk& desk)
      : before_(std::move(before)), desk_(desk) {}
  bool HasWards(const Ctx& ctx) const override { return before_->HasWards(ctx); }
  void Receipts(const Ctx& ctx, http::ReceiptFormats& out) const override { before_->Receipts(ctx, out); }
  std::optional<http::UpdateOffer> Available(const Ctx& ctx) const override { return before_->Available(ctx); }
  bool HasABHADesk() const override { return true; }
  bool ABHAEnabled(const Ctx& ctx) const override { return desk_.Enabled(ctx); }
  bool HasScanShare() const override { return before_->HasScanShare(); }
  bool ScanShareEnabled(const Ctx& ctx) const override { return before_->ScanShareEnabled(ctx); }

 private:
  std::shared_ptr<const http::ProfileSources> before_;
  const service::ABHADesk& desk_;
};

}  // namespace

void assemble(app::Assembly& a) {
  auto& abdm = a.make<service::ABDM>(a.db, service::Sealer::FromKey(a.config.SecretKey, a.config.DataDir), a.log,
                                     a.config.DevMode, service::builtPlaces(), a.clock);
  a.deps.ABDM = &abdm;
  auto& desk = a.make<service::ABHADesk>(a.db, abdm, a.clock);
  a.deps.ABHA = &desk;
  a.deps.Profile = std::make_shared<WithABHA>(
      a.deps.Profile ? a.deps.Profile : std::make_shared<const http::ProfileSources>(), desk);
  if (a.ports.ABDM) a.ports.ABDM = &a.make<RelayPass>(abdm);
}

void addHandlers(http::Registry& r) {
  http::addABDMSettingsHandlers(r);
  http::addABHAHandlers(r);
}

}  // namespace sv::modules::abdm
