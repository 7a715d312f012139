// UPI payments of bills, the scan-to-pay block of a slip, and the tills' receipt formats.
#include "modules/billing/upi.hpp"

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "pdf/frame.hpp"
#include "modules/billing/billing.hpp"
#include "modules/billing/queries.hpp"
#include "modules/billing/rows.hpp"
#include "core/wrapped.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"
#include "upi/upi.hpp"

namespace sv::service {

namespace {

// The match is exact, so "A4" or an empty text fails, and SetReceiptFormats then refuses the whole
// save.
bool receiptFormat(std::string_view f) { return f == "slip" || f == "a4" || f == "ask"; }

}  // namespace

// Read afresh on each call, so a saved change shows at the next bill. A setting that is missing
// reads as empty, and an empty ID is what UPIFor refuses.
service::UPISettings Billing::UPISettings(const Ctx& ctx) const {
  service::UPISettings out;
  wrapped("reading the UPI settings", [&] {
    out.id = store::getSetting(ctx, *db_, "upi.id").value_or("");
    out.payee = store::getSetting(ctx, *db_, "upi.payee").value_or("");
    // An empty payee falls through two further names in turn: the hospital name, then the clinic's
    // own. A stored empty text counts the same as no setting.
    if (out.payee.empty()) out.payee = store::getSetting(ctx, *db_, "brand.hospital_name").value_or("");
    if (out.payee.empty()) out.payee = store::ClinicName(ctx, *db_);
  });
  return out;
}

void Billing::SetUPISettings(const Ctx& ctx, std::string_view id, std::string_view payee) const {
  const auto upiID = trimSpace(id);
  const auto name = trimSpace(payee);
  // An empty ID skips the form check on purpose: saving it clears the ID, and UPIFor then refuses
  // every bill until another is set.
  if (!upiID.empty() && !upi::ValidID(upiID)) throw refuse(ErrUPIIDForm, 400);
  // Both settings go in one transaction, so a new ID is never stored beside the old payee.
  db_->InTx(ctx, [&](store::Tx& tx) {
    store::On on(*db_, tx);
    wrapped("saving upi.id", [&] { store::putSetting(ctx, on, "upi.id", upiID); });
    wrapped("saving upi.payee", [&] { store::putSetting(ctx, on, "upi.payee", name); });
  });
}

UPIPayment Billing::UPIFor(const Ctx& ctx, std::int64_t invoiceId) const {
  const auto settings = UPISettings(ctx);
  if (settings.id.empty()) throw refuse(ErrNoUPIID, 400);
  UPIPayment out{.id = settings.id, .payee = settings.payee};
  auto bill = db_->Maybe(ctx, q::bill_owed, invoiceId);
  if (!bill) throw Error(ErrNotFound);
  // A bill must both be in one of the two open states and have a balance above zero; a link for
  // nothing or for a negative amount is never made.
  if ((bill->status != InvoiceStatus::PendingPayment && bill->status != InvoiceStatus::Due) ||
      bill->owedPaise <= Paise(0))
    throw refuse(ErrNothingOwed, 400);
  out.number = std::move(bill->number);
  out.amountPaise = bill->owedPaise;
  out.link = upi::Link(out.id, out.payee, out.amountPaise, out.number);
  return out;
}

// Takes optionals so that a missing setting and an empty one end alike: the member's initial
// "slip" stands.
ReceiptFormats receiptFormats(const std::optional<std::string>& reception, const std::optional<std::string>& pharmacy) {
  ReceiptFormats out;
  if (reception && !reception->empty()) out.reception = *reception;
  if (pharmacy && !pharmacy->empty()) out.pharmacy = *pharmacy;
  return out;
}

void Billing::SetReceiptFormats(const Ctx& ctx, std::string_view reception, std::string_view pharmacy) const {
  // Both formats are checked before the transaction opens, so one bad value leaves the other
  // till's setting unchanged too.
  if (!receiptFormat(reception) || !receiptFormat(pharmacy)) throw refuse(ErrReceiptFormat, 400);
  db_->InTx(ctx, [&](store::Tx& tx) {
    store::On on(*db_, tx);
    wrapped("saving the receipt format", [&] {
      store::putSetting(ctx, on, "receipt.reception", reception);
      store::putSetting(ctx, on, "receipt.pharmacy", pharmacy);
    });
  });
}

// Works in three steps: the given bill, else the visit's newest open one, then the code and its
// note. Each failure is absorbed by orNone, so the receipt is left without the block.
void Billing::attachUPI(const Ctx& ctx, pdf::Receipt& receipt, std::int64_t invoiceId, std::int64_t visitId) const {
  // Nothing is ever reported: the slip prints either way, with the block or without it.
  auto pay = orNone(ctx, log_, "working out a bill's UPI payment", {AnyFault}, [&] { return UPIFor(ctx, invoiceId); });
  if (!pay) {
    // The bill itself owes nothing by UPI: the visit's newest bill still owing may. No UPI ID, or
    // a read that failed: the slip prints without the block.
    pay = orNone(ctx, log_, "working out the visit's UPI payment", {AnyFault}, [&]() -> std::optional<UPIPayment> {
            auto newest = db_->Maybe<std::int64_t>(ctx, q::bill_newest_open_of_visit, visitId);
            if (!newest) return std::nullopt;
            return UPIFor(ctx, *newest);
          }).value_or(std::nullopt);
  }
  if (!pay) return;
  // The note is set only after the code is drawn, so the slip never says "scan to pay" with
  // nothing to scan.
  if (!orNone(ctx, log_, "drawing a UPI code", {AnyFault}, [&] { receipt.PayQR = upi::Modules(pay->link); })) return;
  // Paise are split into rupees and two padded digits: 123405 prints as "Due Rs 1234.05".
  receipt.PayNote = fmt::format("Due Rs {}.{:02} - scan to pay", pay->amountPaise.value() / 100,
                                pay->amountPaise.value() % 100);
}

}  // namespace sv::service
