/*
 * Reads the receipt formats from billing and hands over the reception and pharmacy ones, even when
 * that read throws partway.
 */
#include "http/handlers/me_sources.hpp"

#include "service/billing.hpp"

namespace sv::http {

void BuiltProfile::Receipts(const Ctx& ctx, ReceiptFormats& out) const {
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

}  // namespace sv::http
