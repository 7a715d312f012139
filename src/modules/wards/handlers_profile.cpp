#include "http/profile.hpp"
#include "modules/wards/handlers.hpp"
#include "modules/wards/wards.hpp"

namespace sv::http {

namespace {

// What the modules before answered, and the wards' own answer.
class WardsProfile final : public ProfileSources {
 public:
  WardsProfile(std::shared_ptr<const ProfileSources> before, const service::Wards& wards)
      : before_(std::move(before)), wards_(&wards) {}
  bool HasWards(const Ctx& ctx) const override { return wards_->HasWards(ctx); }
  void Receipts(const Ctx& ctx, ReceiptFormats& out) const override { before_->Receipts(ctx, out); }
  std::optional<UpdateOffer> Available(const Ctx& ctx) const override { return before_->Available(ctx); }
  bool HasABHADesk() const override { return before_->HasABHADesk(); }
  bool ABHAEnabled(const Ctx& ctx) const override { return before_->ABHAEnabled(ctx); }
  bool HasScanShare() const override { return before_->HasScanShare(); }
  bool ScanShareEnabled(const Ctx& ctx) const override { return before_->ScanShareEnabled(ctx); }

 private:
  std::shared_ptr<const ProfileSources> before_;
  const service::Wards* wards_;
};

}  // namespace

std::shared_ptr<const ProfileSources> wardsProfile(std::shared_ptr<const ProfileSources> before,
                                                   const service::Wards& wards) {
  if (!before) before = std::make_shared<ProfileSources>();
  return std::make_shared<WardsProfile>(std::move(before), wards);
}

}  // namespace sv::http
