#include "http/profile.hpp"
#include "modules/billing/handlers.hpp"
#include "modules/billing/queries.hpp"
#include "modules/billing/upi.hpp"
#include "store/db.hpp"

namespace sv::http {

namespace {

// The tills' receipt formats, both in one read: the profile is read on every page load.
class ReceiptsPart final : public ProfilePart {
 public:
  ReceiptsPart() : ProfilePart(service::q::bill_receipt_formats, 2, "could not read the receipt formats") {}
  void Read(const Ctx&, const store::Rows& row, int first, Profile& out) const override {
    std::optional<std::string> reception, pharmacy;
    row.scanFrom(first, reception, pharmacy);
    auto formats = service::receiptFormats(reception, pharmacy);
    out.receipts = {std::move(formats.reception), std::move(formats.pharmacy)};
  }
};

}  // namespace

void addBillingProfile(Deps& deps) { addProfilePart(deps, std::make_shared<ReceiptsPart>()); }

}  // namespace sv::http
