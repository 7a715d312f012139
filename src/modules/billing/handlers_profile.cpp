#include "http/profile.hpp"
#include "modules/billing/billing.hpp"
#include "modules/billing/handlers.hpp"

namespace sv::http {

namespace {

// The signed-in profile's sources over the subsystems built so far: the tills' receipt formats
// come from billing.
class BuiltProfile final : public ProfileSources {
 public:
  explicit BuiltProfile(const service::Billing& billing) : billing_(&billing) {}
  void Receipts(const Ctx& ctx, ReceiptFormats& out) const override {
    service::ReceiptFormats stored;
    auto copy = [&] {
      out.reception = stored.reception;
      out.pharmacy = stored.pharmacy;
    };
    try {
      billing_->ReceiptFormats(ctx, stored);
    } catch (const Error&) {
      copy();  // what was read before the failure
      throw;
    }
    copy();
  }

 private:
  const service::Billing* billing_;
};

}  // namespace

std::shared_ptr<const ProfileSources> billingProfile(const service::Billing& billing) {
  return std::make_shared<BuiltProfile>(billing);
}

}  // namespace sv::http
