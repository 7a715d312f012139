// How stock comes in from a supplier and goes back to one.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "core/wrapped.hpp"
#include "modules/pharmacy/pharmacy.hpp"
#include "modules/pharmacy/queries.hpp"
#include "modules/pharmacy/rows.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

inline const ErrorKind ErrNoLines{"a goods receipt needs at least one line"};
inline const ErrorKind ErrReceivedQty{"a received quantity must be at least one"};
inline const ErrorKind ErrPurchaseNegative{"A cost, an MRP and a tax cannot be negative."};
inline const ErrorKind ErrExpiryForm{"an expiry is written as year and month, such as 2026-08"};
inline const ErrorKind ErrReturnQty{"a return must be at least one unit"};
inline const ErrorKind ErrReturnReference{"a return needs the credit or debit note it goes back against"};

// "YYYY-MM" with a month from 01 to 12: expiries are compared as text, so "2026-3" would sort
// after "2026-06".
bool expiryForm(std::string_view e) {
  // The length check must come first: it keeps the fixed positions read below, up to e[6], inside
  // the text.
  if (e.size() != 7 || e[4] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6})
    if (e[i] < '0' || e[i] > '9') return false;
  // "2026-13" gives 1 * 10 + 3 = 13 and "2026-00" gives 0, so both fail the range below.
  const int month = (e[5] - '0') * 10 + (e[6] - '0');
  return month >= 1 && month <= 12;
}

// Shared by the lookup inside the transaction and by the unique violation on insert, so both ways
// of finding a duplicate invoice read the same.
Error alreadyReceived(std::string_view invoiceNo) {
  return refuse(fmt::format("recording the purchase: invoice {} of this supplier is already received", invoiceNo), 400);
}

}  // namespace

// Goes over the lines twice. The first pass only reads: it refuses bad lines and gathers warnings.
// The second runs in one transaction that writes the purchase, its batches, movements and lines. A
// new check that can refuse a line belongs in the first pass, before anything is written.
std::int64_t Pharmacy::ReceiveStock(const Ctx& ctx, std::int64_t staffId, const PurchaseRequest& in) const {
  if (in.lines.empty()) throw refuse(ErrNoLines, 400);
  const Time now = clock_->now();
  // In August 2026 these are "2026-08" and "2027-02". Both have the form expiryForm demands, so
  // comparing them as text compares them as dates.
  const std::string month = monthsOn(now, 0), limit = monthsOn(now, 6);
  std::vector<std::string> warnings;
  std::vector<std::string> barcodes;
  for (const auto& l : in.lines) {
    if (l.qty < 1) throw refuse(ErrReceivedQty, 400);
    // moveStock has the same limit, but checking here refuses the delivery before the transaction
    // starts.
    if (l.qty > MostStockMoved) throw refuse(ErrStockMoveSize, 400);
    if (l.costPaise < Paise(0) || l.mrpPaise < Paise(0) || l.taxPaise < Paise(0))
      throw refuse(ErrPurchaseNegative, 400);
    if (!expiryForm(l.expiry)) throw refuse(ErrExpiryForm, 400);
    // The current month counts as expired here, whereas pickBatch still hands out a batch during
    // its last month. In August 2026 a delivery marked 2026-08 is refused, while a batch already
    // on the shelf with that date can still be picked.
    if (l.expiry <= month)
      throw Error(ErrBatchExpired, fmt::format("{}: batch {} expires {}", ErrBatchExpired.text, l.batch, l.expiry))
          .asRefusal(400);
    // A price equal to the cost passes; a lower one is refused, and `confirm` does not override
    // that.
    if (l.mrpPaise < l.costPaise)
      throw refuse(fmt::format("batch {} would sell at {} but cost {}", l.batch, l.mrpPaise.Display(),
                               l.costPaise.Display()),
                   400);
    // The sixth month itself is not short-dated: in August 2026 an expiry of 2027-01 warns and
    // 2027-02 does not.
    if (l.expiry < limit)
      warnings.push_back(fmt::format(
          "Batch {} expires {}, less than six months away. Save anyway only if it was bought short-dated on purpose.",
          l.batch, l.expiry));
    // The shelf's date is kept for a batch already there: a delivery that says otherwise would
    // be sold, and expire, by the old date without anyone seeing it.
    const auto shelf = db_->Maybe(ctx, q::batch_on_shelf, l.medicineId, l.batch);
    if (shelf && shelf->expiry != l.expiry)
      warnings.push_back(fmt::format("Batch {} is on the shelf with expiry {}; this delivery says {}. The shelf's date "
                                     "is kept. Save anyway only if the pack says so.",
                                     l.batch, shelf->expiry, l.expiry));
    const std::string barcode(trimSpace(l.barcode));
    if (!barcode.empty()) {
      // The line's own medicine is passed along so that a barcode it already holds is no clash.
      if (const auto holder = db_->Maybe<std::string>(ctx, q::barcode_holder, barcode, l.medicineId))
        throw Error(ErrBarcodeTaken, fmt::format("{}: {} is {}", ErrBarcodeTaken.text, barcode, *holder)).asRefusal(400);
    }
    // Pushed for each line, blank or not, because the transaction below reads barcodes[i] beside
    // in.lines[i].
    barcodes.push_back(barcode);
  }
  // Thrown after the loop, so the user sees the warnings of all lines at once. Sending the same
  // request with `confirm` set gets past them, but not past the refusals above.
  if (!warnings.empty() && !in.confirm) throw Warnings(std::move(warnings));

  Paise subtotal, tax;
  for (const auto& l : in.lines) {
    // The cost is per unit and the tax is for the whole line. Ten units at 250 paise with a tax of
    // 300 add 2500 to the subtotal and 300 to the tax, 2800 in total.
    subtotal += l.costPaise * l.qty;
    tax += l.taxPaise;
  }
  std::int64_t purchaseId = 0;
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    wrapped("recording the purchase", [&] {
      if (!tx.Maybe<std::int64_t>(ctx, q::supplier_exists, in.supplierId))
        throw Error(ErrNotFound, fmt::format("{}: supplier {}", ErrNotFound.text, in.supplierId));
      if (tx.Maybe<std::int64_t>(ctx, q::purchase_already_received, in.supplierId, in.invoiceNo))
        throw alreadyReceived(in.invoiceNo);
    });
    try {
      purchaseId = tx.InsertID(ctx, q::purchase_insert, in.supplierId, in.invoiceNo, in.invoiceDate, subtotal.value(),
                               tax.value(), (subtotal + tax).value(), in.onCredit, positiveOrNone(staffId));
    } catch (const Error& e) {
      // A receipt of the same invoice saved between the check and here.
      if (store::IsUniqueViolation(e)) throw alreadyReceived(in.invoiceNo);
      throw;
    }
    // The order within a line matters: the batch must exist before stock can move into it, and its
    // id is needed by both the movement and the purchase line. The lookup runs in the same
    // transaction, so a second line for a new batch can find the one the first line inserted.
    for (std::size_t i = 0; i < in.lines.size(); ++i) {
      const auto& l = in.lines[i];
      std::int64_t batchId = 0;
      wrapped(fmt::format("looking up batch {}", l.batch), [&] {
        // A retired medicine may still be received against; one that never was may not.
        if (!active(ctx, tx, l.medicineId) && !tx.Maybe<std::int64_t>(ctx, q::medicine_exists, l.medicineId))
          throw Error(ErrNotFound, fmt::format("{}: medicine {}", ErrNotFound.text, l.medicineId));
        if (auto b = tx.Maybe(ctx, q::batch_on_shelf, l.medicineId, l.batch)) batchId = b->id;
      });
      // A new batch is inserted without a quantity; the movement below brings it in, so the ledger
      // accounts for the stock from the first unit. A batch already there keeps its stored cost
      // and price, and this delivery's figures go on the purchase line.
      if (batchId == 0)
        batchId = tx.InsertID(ctx, q::batch_insert, l.medicineId, l.batch, l.expiry, l.costPaise.value(),
                              l.mrpPaise.value());
      // Given the open transaction, so that the quantity and its ledger entry belong to the same
      // unit of work as the purchase that refId points to.
      service::moveStock(ctx, tx,
                         StockMove{.medicineId = l.medicineId,
                                   .batchId = batchId,
                                   .delta = l.qty,
                                   .reason = "purchase",
                                   .note = l.expiry < limit ? "short-dated, expires " + l.expiry : "",
                                   .refType = "purchase",
                                   .refId = purchaseId,
                                   .staffId = staffId});
      if (!barcodes[i].empty()) {
        try {
          tx.Exec(ctx, q::medicine_learn_barcode, barcodes[i], l.medicineId);
        } catch (const Error& e) {
          // Another medicine was given the barcode after the check.
          if (store::IsUniqueViolation(e))
            throw Error(ErrBarcodeTaken, fmt::format("keeping barcode {}: {}", barcodes[i], ErrBarcodeTaken.text))
                .asRefusal(400);
          throw;
        }
      }
      tx.Exec(ctx, q::purchase_insert_line, purchaseId, l.medicineId, batchId, l.qty, l.costPaise.value(),
              l.mrpPaise.value(), l.taxPaise.value());
    }
  });
  return purchaseId;
}

// A return is a movement with a negative delta, so moveStock refuses one that is larger than what
// the batch has left.
void Pharmacy::ReturnToSupplier(const Ctx& ctx, std::int64_t medicineId, std::int64_t batchId, std::int64_t qty,
                                std::string_view reference, std::int64_t staffId) const {
  // The quantity is negated below, so a negative one let through here would add stock instead of
  // taking it away.
  if (qty <= 0) throw refuse(ErrReturnQty, 400);
  // The trimmed reference becomes the movement's note, which ties the return to its credit or
  // debit note.
  const std::string note(trimSpace(reference));
  if (note.empty()) throw refuse(ErrReturnReference, 400);
  db_->InTx(ctx, [&](store::Tx& tx) {
    service::moveStock(ctx, store::On(*db_, tx),
                       StockMove{.medicineId = medicineId, .batchId = batchId, .delta = -qty, .reason = "return",
                                 .note = note, .staffId = staffId});
  });
}

}  // namespace sv::service
