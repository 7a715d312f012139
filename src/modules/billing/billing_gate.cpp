// The payment gate: a bill line's work is made held (pending_payment) and no queue reads it until
// the bill is paid. Only a patient in a bed and an emergency start before payment, and each such
// start leaves an exemption row per order, so every bypass can be audited.
#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "modules/billing/billing.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// The queue an order of this routing goes to; empty for work no queue does.
std::string_view orderKind(const Routing& routing) {
  if (routing == Routing::Lab) return "lab";
  if (routing == Routing::Nurse) return "procedure";
  if (routing == Routing::Stock) return "pharmacy";
  return {};
}

// The bill's orders still waiting for payment, with their kinds.
std::vector<std::pair<std::int64_t, std::string>> heldOrders(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId,
                                                             std::string_view what) {
  std::vector<std::pair<std::int64_t, std::string>> held;
  try {
    auto rows = tx.Query(ctx,
                         "SELECT o.id, o.kind FROM orders o JOIN invoice_items l ON l.id = o.invoice_item_id "
                         "WHERE l.invoice_id = ? AND o.status = 'pending_payment' ORDER BY o.id",
                         invoiceId);
    while (rows.next()) held.emplace_back(rows.get<std::int64_t>(0), rows.get<std::string>(1));
  } catch (const Error& e) {
    throw wrap(e, what);
  }
  return held;
}

// Moves a held order to its queue; false when something else already moved it.
bool release(const Ctx& ctx, store::Tx& tx, std::int64_t id, Time now) {
  return tx.Exec(ctx, "UPDATE orders SET status = 'in_queue', released_at = ? WHERE id = ? AND status = "
                      "'pending_payment'",
                 now, id)
             .rowsAffected > 0;
}

constexpr std::string_view kInpatientNote = "In a bed: treated first, settled at discharge";

}  // namespace

void NoStudies::queue(const Ctx&, store::On, std::int64_t, std::int64_t, const Work&, std::int64_t) const {
  throw refuse(ErrRadiologyNotBuilt, 400);
}
std::int64_t NoStudies::release(const Ctx&, store::On, std::int64_t, Time) const { return 0; }
StudyProgress NoStudies::packageProgress(const Ctx&, store::On, std::int64_t) const { return {}; }
std::optional<std::string> NoStudies::lineStatus(const Ctx&, store::On, std::int64_t) const { return std::nullopt; }
std::int64_t NoStudies::cancelWaiting(const Ctx&, store::On, std::int64_t) const { return 0; }
std::vector<ReportedStudy> NoStudies::reportedSince(const Ctx&, store::On, Time) const { return {}; }
std::optional<ReportedStudy> NoStudies::reported(const Ctx&, store::On, std::int64_t) const { return std::nullopt; }

void queueWork(const Ctx& ctx, store::On on, const Studies& studies, std::optional<std::int64_t> visitId,
               std::int64_t lineId, std::int64_t staffId, const std::vector<Work>& work) {
  if (!visitId) return;
  for (const auto& w : work) {
    if (!w.modality.empty()) {
      studies.queue(ctx, on, *visitId, lineId, w, staffId);
      continue;
    }
    const auto kind = orderKind(w.routing);
    if (kind.empty()) continue;
    std::optional<std::int64_t> rateItem;
    if (w.rateItemId > 0) rateItem = w.rateItemId;
    try {
      on.Exec(ctx,
              "INSERT INTO orders (visit_id, invoice_item_id, rate_item_id, kind, description, status, ordered_by) "
              "VALUES (?, ?, ?, ?, ?, 'pending_payment', ?)",
              *visitId, lineId, rateItem, kind, w.description, staffId);
    } catch (const Error& e) {
      throw wrapf(e, "creating the {} order for {}", kind, quote(w.description));
    }
  }
}

Released Billing::releasePaid(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId) const {
  const Time now = clock_->now();
  Released out;
  for (const auto& [id, kind] : heldOrders(ctx, tx, invoiceId, "finding the work this bill pays for")) {
    try {
      if (release(ctx, tx, id, now)) ++out[kind];
    } catch (const Error& e) {
      throw wrapf(e, "releasing order {}", id);
    }
  }
  if (auto n = n_.studies->release(ctx, store::On(*db_, tx), invoiceId, now); n > 0) out["radiology"] += n;
  return out;
}

void Billing::releaseBeforePayment(const Ctx& ctx, std::int64_t invoiceId, std::int64_t visitId,
                                   std::string_view reason, std::string_view note, std::int64_t staffId) const {
  db_->InTx(ctx, [&](store::Tx& tx) {
    const Time now = clock_->now();
    const auto held = heldOrders(ctx, tx, invoiceId, "finding the orders to start");
    n_.studies->release(ctx, store::On(*db_, tx), invoiceId, now);
    for (const auto& [id, kind] : held) {
      try {
        if (!release(ctx, tx, id, now)) continue;
      } catch (const Error& e) {
        throw wrapf(e, "starting order {}", id);
      }
      try {
        tx.Exec(ctx,
                "INSERT INTO gate_exemptions (visit_id, order_id, reason, note, authorised_by, created_at) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                visitId, id, reason, note, staffId, now);
      } catch (const Error& e) {
        throw wrap(e, "recording that work started before payment");
      }
    }
  });
}

void Billing::startIfInBed(const Ctx& ctx, const Invoice& bill, std::int64_t staffId) const {
  if (bill.id == 0 || !bill.visitId) return;
  std::string kind;
  db_->QueryRow(ctx, "SELECT kind FROM visits WHERE id = ?", *bill.visitId).found(kind);
  if (kind == VisitKind::IP) releaseBeforePayment(ctx, bill.id, *bill.visitId, kInpatient, kInpatientNote, staffId);
}

std::string Billing::resultsPending(const Ctx& ctx, std::int64_t visitId) const {
  auto progress = [&]() -> std::string {
    bool review = false;
    db_->QueryRow(ctx,
                  "SELECT 1 FROM invoice_item_parts p JOIN invoice_items l ON l.id = p.invoice_item_id "
                  "JOIN invoices i ON i.id = l.invoice_id "
                  "WHERE i.visit_id = ? AND i.status = 'paid' AND p.routes_to = 'doctor' LIMIT 1",
                  visitId)
        .found(review);
    if (!review) return {};
    std::int64_t total = 0, back = 0;
    db_->QueryRow(ctx,
                  "SELECT COUNT(*), COALESCE(SUM(CASE WHEN o.status = 'completed' THEN 1 ELSE 0 END), 0) "
                  "FROM orders o JOIN invoice_items l ON l.id = o.invoice_item_id "
                  "WHERE o.visit_id = ? AND l.package_id IS NOT NULL AND o.status <> 'cancelled'",
                  visitId)
        .scan(total, back);
    const auto studies = n_.studies->packageProgress(ctx, *db_, visitId);
    total += studies.total;
    back += studies.back;
    if (total > 0 && back < total) return fmt::format("Health check: {} of {} results back", back, total);
    return {};
  };
  // Progress is a convenience of the queue screen: a failed read shows none rather than failing it.
  return orNone(ctx, log_, "reading a health check's progress", {AnyFault}, progress).value_or("");
}

}  // namespace sv::service
