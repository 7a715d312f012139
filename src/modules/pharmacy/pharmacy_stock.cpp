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
#include "core/wrapped.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {


constexpr std::array<std::string_view, 4> kReasons{"dispense", "purchase", "adjustment", "return"};

// A refusal of the kind with its details after the kind's text, as "kind: details".
template <typename... A>
Error refusedAs(const ErrorKind& kind, fmt::format_string<A...> details, A&&... args) {
  return Error(kind, fmt::format("{}: {}", kind.text, fmt::format(details, std::forward<A>(args)...))).asRefusal(400);
}

template <typename... A>
Error notFoundAs(fmt::format_string<A...> details, A&&... args) {
  return Error(ErrNotFound, fmt::format("{}: {}", ErrNotFound.text, fmt::format(details, std::forward<A>(args)...)));
}

}  // namespace

std::string monthsOn(Time t, int n) {
  const auto p = localParts(t);
  const int months = p.year * 12 + (p.month - 1) + n;
  return fmt::format("{:04d}-{:02d}", months / 12, months % 12 + 1);
}

std::pair<std::string, std::string> expiryWindow(Time now) { return {monthsOn(now, 0), monthsOn(now, 3)}; }

bool validMovementReason(std::string_view reason) {
  return std::find(kReasons.begin(), kReasons.end(), reason) != kReasons.end();
}

void moveStock(const Ctx& ctx, store::On on, const StockMove& m) {
  if (m.delta == 0) return;
  if (m.reason == "adjustment" && trimSpace(m.note).empty()) throw refuse(ErrAdjustReason, 400);
  on.InTx(ctx, [&](store::On tx) {
    store::ExecResult changed;
    wrapped("moving stock", [&] {
      changed = tx.Exec(ctx,
                        "UPDATE medicine_batches SET qty = qty + ? WHERE id = ? AND medicine_id = ? AND qty + ? >= 0",
                        m.delta, m.batchId, m.medicineId, m.delta);
    });
    if (changed.rowsAffected == 0) {
      bool there = false;
      wrapped("moving stock", [&] {
        std::int64_t one = 0;
        there = tx.QueryRow(ctx, "SELECT 1 FROM medicine_batches WHERE id = ? AND medicine_id = ?", m.batchId,
                            m.medicineId)
                    .found(one);
      });
      if (!there) throw notFoundAs("batch {} of medicine {}", m.batchId, m.medicineId);
      throw refusedAs(ErrNotEnoughStock, "that would take the batch below zero");
    }
    wrapped("recording the stock movement", [&] {
      tx.Exec(ctx,
              "INSERT INTO stock_movements (medicine_id, batch_id, delta, reason, note, ref_type, ref_id, created_by) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              m.medicineId, m.batchId, m.delta, m.reason, m.note, m.refType, positiveOrNone(m.refId),
              positiveOrNone(m.staffId));
    });
  });
}

Pharmacy::Pharmacy(store::DB& db) : Pharmacy(db, systemClock) {}
Pharmacy::Pharmacy(store::DB& db, const Clock& clock) : db_(&db), clock_(&clock) {}

std::optional<Medicine> Pharmacy::active(const Ctx& ctx, store::On on, std::int64_t id) const {
  Medicine m;
  std::int64_t mrp = 0;
  if (!on.QueryRow(ctx, "SELECT name, mrp_paise, gst_rate_bp FROM medicines WHERE id = ? AND active = 1", id)
           .found(m.name, mrp, m.gstRateBp))
    return std::nullopt;
  m.mrpPaise = Paise(mrp);
  return m;
}

std::optional<DispensedBatch> Pharmacy::latestBatch(const Ctx& ctx, store::On on, std::int64_t lineId) const {
  DispensedBatch b;
  if (!on.QueryRow(ctx,
                   "SELECT b.batch_no, b.expiry FROM dispenses d JOIN medicine_batches b ON b.id = d.batch_id "
                   "WHERE d.invoice_item_id = ? ORDER BY d.id DESC LIMIT 1",
                   lineId)
           .found(b.batchNo, b.expiry))
    return std::nullopt;
  return b;
}

std::vector<ReturnSource> Pharmacy::returnSources(const Ctx& ctx, store::On on, std::int64_t lineId,
                                                  std::int64_t invoiceId) const {
  std::vector<ReturnSource> out;
  // Put back is what the bill's credit notes that restocked this line returned into the batch.
  auto rows = on.Query(ctx,
                       "SELECT d.medicine_id, d.batch_id, SUM(d.qty) - COALESCE((SELECT SUM(s.delta) "
                       "FROM stock_movements s WHERE s.batch_id = d.batch_id AND s.ref_type = 'credit_note' "
                       "AND s.ref_id IN (SELECT ri.refund_id FROM refund_items ri JOIN refunds r ON r.id = ri.refund_id "
                       "WHERE r.invoice_id = ? AND ri.invoice_item_id = ? AND ri.restocked = 1)), 0), MAX(d.id) "
                       "FROM dispenses d WHERE d.invoice_item_id = ? GROUP BY d.medicine_id, d.batch_id",
                       invoiceId, lineId, lineId);
  while (rows.next()) {
    ReturnSource s;
    rows.scan(s.medicineId, s.batchId, s.room, s.lastDispenseId);
    out.push_back(s);
  }
  return out;
}

void Pharmacy::moveStock(const Ctx& ctx, store::On on, const StockMove& move) const {
  service::moveStock(ctx, on, move);
}

PickedBatch Pharmacy::pickBatch(const Ctx& ctx, store::On on, std::int64_t medicineId, std::int64_t batchId,
                                std::int64_t qty) const {
  PickedBatch out;
  bool found = false;
  wrapped(fmt::format("reading medicine {}", medicineId), [&] {
    found = on.QueryRow(ctx, "SELECT name FROM medicines WHERE id = ? AND active = 1", medicineId).found(out.medicineName);
  });
  if (!found) throw notFoundAs("medicine {}", medicineId);
  const std::string month = monthsOn(clock_->now(), 0);
  if (batchId <= 0) {
    wrapped(fmt::format("choosing a batch of {}", out.medicineName), [&] {
      found = on.QueryRow(ctx,
                          "SELECT id FROM medicine_batches WHERE medicine_id = ? AND qty >= ? AND expiry >= ? "
                          "ORDER BY expiry, id LIMIT 1",
                          medicineId, qty, month)
                  .found(out.batchId);
    });
    if (!found)
      throw refusedAs(ErrNotEnoughStock, "no unexpired batch of {} has {} in stock", out.medicineName, qty);
    return out;
  }
  std::string expiry;
  std::int64_t left = 0;
  wrapped(fmt::format("choosing a batch of {}", out.medicineName), [&] {
    found = on.QueryRow(ctx, "SELECT expiry, qty FROM medicine_batches WHERE id = ? AND medicine_id = ?", batchId,
                        medicineId)
                .found(expiry, left);
  });
  if (!found) throw notFoundAs("batch {} of {}", batchId, out.medicineName);
  if (expiry < month) throw refusedAs(ErrBatchExpired, "{} batch expired {}", out.medicineName, expiry);
  if (left < qty) throw refusedAs(ErrNotEnoughStock, "{} has {} left, {} requested", out.medicineName, left, qty);
  out.batchId = batchId;
  return out;
}

std::vector<StockRow> Pharmacy::Stock(const Ctx& ctx, bool registered) const {
  std::vector<StockRow> out;
  const auto [from, to] = expiryWindow(clock_->now());
  wrapped("reading stock", [&] {
    auto rows = db_->Query(ctx,
                           "SELECT m.id, b.id, m.name, m.generic, m.barcode, m.pack_size, m.pack_unit, m.hsn, "
                           "m.gst_rate_bp, b.batch_no, b.expiry, b.qty, m.reorder_level, b.mrp_paise, b.cost_paise, "
                           "m.schedule_h, m.is_consumable FROM medicine_batches b "
                           "JOIN medicines m ON m.id = b.medicine_id WHERE m.active = 1 ORDER BY b.expiry, m.name, b.id");
    while (rows.next()) {
      StockRow r;
      std::int64_t mrp = 0, cost = 0;
      wrapped("reading a stock row", [&] {
        rows.scan(r.medicineId, r.batchId, r.name, r.generic, r.barcode, r.packSize, r.packUnit, r.hsn, r.gstRateBp,
                  r.batch, r.expiry, r.qty, r.reorderLevel, mrp, cost, r.scheduleH, r.isConsumable);
      });
      r.mrpPaise = Paise(mrp);
      r.costPaise = Paise(cost);
      r.expired = r.expiry < from;
      r.expiring = !r.expired && r.expiry <= to;
      r.lowStock = r.reorderLevel >= r.qty;
      if (!registered) {
        r.hsn.clear();
        r.gstRateBp = 0;
      }
      out.push_back(std::move(r));
    }
  });
  return out;
}

void Pharmacy::AdjustStock(const Ctx& ctx, std::int64_t medicineId, std::int64_t batchId, std::int64_t delta,
                           std::string_view reason, std::int64_t staffId) const {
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

MovementList Pharmacy::Movements(const Ctx& ctx, std::int64_t limit, std::string_view reason) const {
  const std::string kind(trimSpace(reason));
  if (!kind.empty() && !validMovementReason(kind)) throw refuse(ErrMovementReason, 400);
  MovementList out;
  auto rows = db_->Query(ctx,
                         "SELECT s.id, s.created_at, s.delta, s.reason, s.note, m.name, COALESCE(b.batch_no, ''), "
                         "COALESCE(st.name, 'the system'), COALESCE(b.cost_paise, 0) FROM stock_movements s "
                         "JOIN medicines m ON m.id = s.medicine_id "
                         "LEFT JOIN medicine_batches b ON b.id = s.batch_id LEFT JOIN staff st ON st.id = s.created_by "
                         "WHERE ? = '' OR s.reason = ? ORDER BY s.created_at DESC, s.id DESC LIMIT ?",
                         kind, kind, limit);
  while (rows.next()) {
    Movement mv;
    Time when;
    std::int64_t cost = 0;
    rows.scan(mv.id, when, mv.delta, mv.reason, mv.note, mv.item, mv.batch, mv.by, cost);
    mv.when = RFC3339(when);
    mv.valuePaise = Paise(cost) * mv.delta;
    if (mv.reason == "adjustment") {
      ++out.adjustments;
      if (mv.delta < 0) out.writtenOffPaise += Paise(cost) * -mv.delta;
    }
    out.movements.push_back(std::move(mv));
  }
  return out;
}

}  // namespace sv::service
