// Stock by batch: the months of expiry, the one writer of a batch's quantity with its ledger,
// the batch choice, the stock view, adjustments and the audit list of movements.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "modules/pharmacy/pharmacy.hpp"
#include "modules/pharmacy/queries.hpp"
#include "modules/pharmacy/rows.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// The reasons that validMovementReason accepts, and so the ones the movement list can be asked
// for.
constexpr std::array<std::string_view, 4> kReasons{"dispense", "purchase", "adjustment", "return"};

// A refusal of the kind with its details after the kind's text, as "kind: details".
template <typename... A>
Error refusedAs(const ErrorKind& kind, fmt::format_string<A...> details, A&&... args) {
  // The details are formatted on their own and then passed as an argument, so braces in a
  // medicine's name are not read as placeholders.
  return Error(kind, fmt::format("{}: {}", kind.text, fmt::format(details, std::forward<A>(args)...))).asRefusal(400);
}

template <typename... A>
Error notFoundAs(fmt::format_string<A...> details, A&&... args) {
  return Error(ErrNotFound, fmt::format("{}: {}", ErrNotFound.text, fmt::format(details, std::forward<A>(args)...)));
}

}  // namespace

std::string monthsOn(Time t, int n) {
  const auto p = localParts(t);
  // Counts months from year 0 with January as 0, so the year carries over by itself. November 2026
  // plus 3 is 2026 * 12 + 10 + 3 = 24325, which divides into 2027 with 1 left over: "2027-02".
  const int months = p.year * 12 + (p.month - 1) + n;
  return fmt::format("{:04d}-{:02d}", months / 12, months % 12 + 1);
}

// From the current month to three months on: in November 2026 that is "2026-11" and "2027-02".
std::pair<std::string, std::string> expiryWindow(Time now) { return {monthsOn(now, 0), monthsOn(now, 3)}; }

// The match is exact, case included. An empty reason fails, so Movements lets a blank one through
// before asking.
bool validMovementReason(std::string_view reason) {
  return std::find(kReasons.begin(), kReasons.end(), reason) != kReasons.end();
}

std::string localStamp(std::string_view stored) {
  // A stamp that does not parse is shown as stored, so one odd row does not fail the list.
  const auto t = ParseSQLTime(stored);
  return t ? RFC3339(*t) : std::string(stored);
}

// Changes the batch's quantity and writes the ledger entry in one transaction, so neither is kept
// without the other. A delta of 0 returns before any check and leaves no entry.
void moveStock(const Ctx& ctx, store::On on, const StockMove& m) {
  if (m.delta == 0) return;
  if (m.delta > MostStockMoved || m.delta < -MostStockMoved) throw refuse(ErrStockMoveSize, 400);
  if (m.reason == "adjustment" && trimSpace(m.note).empty()) throw refuse(ErrAdjustReason, 400);
  on.InTx(ctx, [&](store::On tx) {
    // The test against going below zero is part of the update, so two movements at once cannot
    // both pass on the same old quantity. No row changed can mean a batch that is not this
    // medicine's or one with too little stock; the lookup below tells which.
    if (tx.Exec(ctx, q::stock_move, m.delta, m.batchId, m.medicineId, m.delta).rowsAffected == 0) {
      if (!tx.Maybe<std::int64_t>(ctx, q::batch_of_medicine, m.batchId, m.medicineId))
        throw notFoundAs("batch {} of medicine {}", m.batchId, m.medicineId);
      throw refusedAs(ErrNotEnoughStock, "that would take the batch below zero");
    }
    tx.Exec(ctx, q::stock_insert_movement, m.medicineId, m.batchId, m.delta, m.reason, m.note, m.refType,
            positiveOrNone(m.refId), positiveOrNone(m.staffId));
  });
}

Pharmacy::Pharmacy(store::DB& db) : Pharmacy(db, systemClock) {}
// Keeps pointers to both arguments, so the database and the clock must outlive the Pharmacy.
Pharmacy::Pharmacy(store::DB& db, const Clock& clock) : db_(&db), clock_(&clock) {}

std::optional<Medicine> Pharmacy::active(const Ctx& ctx, store::On on, std::int64_t id) const {
  return on.Maybe(ctx, q::medicine_active, id);
}

std::optional<DispensedBatch> Pharmacy::latestBatch(const Ctx& ctx, store::On on, std::int64_t lineId) const {
  return on.Maybe(ctx, q::batch_latest_dispensed, lineId);
}

std::vector<ReturnSource> Pharmacy::returnSources(const Ctx& ctx, store::On on, std::int64_t lineId,
                                                  std::int64_t invoiceId) const {
  return on.All(ctx, q::batch_return_sources, invoiceId, lineId, lineId);
}

// The `service::` is needed: without it the name would find this member again, and the call would
// recurse without end.
void Pharmacy::moveStock(const Ctx& ctx, store::On on, const StockMove& move) const {
  service::moveStock(ctx, on, move);
}

// Chooses a batch but neither moves nor reserves stock. The quantity can change before the
// caller's moveStock, whose own guard has the last word. A batchId of 0 or below leaves the choice
// to the query.
PickedBatch Pharmacy::pickBatch(const Ctx& ctx, store::On on, std::int64_t medicineId, std::int64_t batchId,
                                std::int64_t qty) const {
  const auto medicine = active(ctx, on, medicineId);
  if (!medicine) throw notFoundAs("medicine {}", medicineId);
  PickedBatch out{.medicineName = medicine->name};
  const std::string month = monthsOn(clock_->now(), 0);
  if (batchId <= 0) {
    // One batch must cover the whole quantity: batches of 6 and 8 do not serve a request for 10,
    // although they hold 14 together.
    const auto first = on.Maybe<std::int64_t>(ctx, q::batch_first_expiring, medicineId, qty, month);
    if (!first)
      throw refusedAs(ErrNotEnoughStock, "no unexpired batch of {} has {} in stock", out.medicineName, qty);
    out.batchId = *first;
    return out;
  }
  const auto left = on.Maybe(ctx, q::batch_left, batchId, medicineId);
  if (!left) throw notFoundAs("batch {} of {}", batchId, out.medicineName);
  // A batch is good through its expiry month, so the current month passes. The date is tested
  // before the quantity, so an expired batch is reported as expired even when it is also short.
  if (left->expiry < month) throw refusedAs(ErrBatchExpired, "{} batch expired {}", out.medicineName, left->expiry);
  if (left->qty < qty)
    throw refusedAs(ErrNotEnoughStock, "{} has {} left, {} requested", out.medicineName, left->qty, qty);
  out.batchId = batchId;
  return out;
}

std::vector<StockRow> Pharmacy::Stock(const Ctx& ctx, bool registered) const {
  const auto [from, to] = expiryWindow(clock_->now());
  auto out = db_->All(ctx, q::stock_batches, from, to, from);
  // Blanks the tax fields for an unregistered practice in the same way Catalogue does, in the
  // result alone.
  if (!registered)
    for (auto& r : out) {
      r.hsn.clear();
      r.gstRateBp = 0;
    }
  return out;
}

void Pharmacy::AdjustStock(const Ctx& ctx, std::int64_t medicineId, std::int64_t batchId, std::int64_t delta,
                           std::string_view reason, std::int64_t staffId) const {
  // moveStock has this check too, but it returns early on a delta of 0. Asking here refuses a
  // blank reason in that case as well, and before a transaction is opened.
  if (trimSpace(reason).empty()) throw refuse(ErrAdjustReason, 400);
  db_->InTx(ctx, [&](store::Tx& tx) {
    service::moveStock(ctx, store::On(*db_, tx),
                       StockMove{.medicineId = medicineId,
                                 .batchId = batchId,
                                 .delta = delta,
                                 .reason = "adjustment",
                                 .note = std::string(reason),
                                 .staffId = staffId});
  });
}

// The totals are added up from the rows fetched, so they cover at most `limit` movements and not
// the whole ledger.
MovementList Pharmacy::Movements(const Ctx& ctx, std::int64_t limit, std::string_view reason) const {
  const std::string kind(trimSpace(reason));
  if (!kind.empty() && !validMovementReason(kind)) throw refuse(ErrMovementReason, 400);
  MovementList out{.movements = db_->All(ctx, q::stock_movements_newest, kind, kind, limit)};
  for (auto& mv : out.movements) {
    mv.when = localStamp(mv.when);
    // The value takes the sign of the movement: 3 units taken out at a cost of 500 paise give
    // -1500.
    mv.valuePaise *= mv.delta;  // read as the batch's unit cost
    if (mv.reason == "adjustment") {
      ++out.adjustments;
      // Subtracting the negative value makes the total positive, so that -1500 adds 1500 to what
      // was written off. Upward adjustments are counted but do not reduce the sum.
      if (mv.delta < 0) out.writtenOffPaise -= mv.valuePaise;
    }
  }
  return out;
}

}  // namespace sv::service
