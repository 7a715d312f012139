// The payment gate: a bill line's work is made held (pending_payment) and no queue reads it until
// the bill is paid. Only a patient in a bed and an emergency start before payment, and each such
// start leaves an exemption row per order, so every bypass can be audited.
#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "modules/billing/billing.hpp"
#include "modules/billing/queries.hpp"
#include "modules/billing/rows.hpp"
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

// Moves a held order to its queue; false when something else already moved it.
bool release(const Ctx& ctx, store::On on, std::int64_t id, Time now) {
  return on.Exec(ctx, q::bill_release_order, now, id).rowsAffected > 0;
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
    on.Exec(ctx, q::bill_insert_held_order, *visitId, lineId, rateItem, kind, w.description, staffId);
  }
}

Released Billing::releasePaid(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId) const {
  const Time now = clock_->now();
  Released out;
  for (const auto& o : tx.All(ctx, q::bill_held_orders, invoiceId))
    if (release(ctx, store::On(*db_, tx), o.id, now)) ++out[o.kind];
  if (auto n = n_.studies->release(ctx, store::On(*db_, tx), invoiceId, now); n > 0) out["radiology"] += n;
  return out;
}

void Billing::releaseBeforePayment(const Ctx& ctx, store::On on, std::int64_t invoiceId, std::int64_t visitId,
                                   std::string_view reason, std::string_view note, std::int64_t staffId) const {
  on.InTx(ctx, [&](store::On tx) {
    const Time now = clock_->now();
    const auto held = tx.All(ctx, q::bill_held_orders, invoiceId);
    n_.studies->release(ctx, tx, invoiceId, now);
    for (const auto& o : held)
      if (release(ctx, tx, o.id, now))
        tx.Exec(ctx, q::bill_insert_gate_exemption, visitId, o.id, reason, note, staffId, now);
  });
}

void Billing::startIfInBed(const Ctx& ctx, store::On on, const Invoice& bill, std::int64_t staffId) const {
  if (bill.id == 0 || !bill.visitId) return;
  if (on.Maybe<std::string>(ctx, q::bill_visit_kind, *bill.visitId) == VisitKind::IP)
    releaseBeforePayment(ctx, on, bill.id, *bill.visitId, kInpatient, kInpatientNote, staffId);
}

std::string Billing::resultsPending(const Ctx& ctx, std::int64_t visitId) const {
  auto progress = [&]() -> std::string {
    if (!db_->Maybe<std::int64_t>(ctx, q::bill_visit_has_review, visitId)) return {};
    auto p = db_->One(ctx, q::bill_package_order_progress, visitId);
    const auto studies = n_.studies->packageProgress(ctx, *db_, visitId);
    p.total += studies.total;
    p.back += studies.back;
    if (p.total > 0 && p.back < p.total) return fmt::format("Health check: {} of {} results back", p.back, p.total);
    return {};
  };
  // Progress is a convenience of the queue screen: a failed read shows none rather than failing it.
  return orNone(ctx, log_, "reading a health check's progress", {AnyFault}, progress).value_or("");
}

}  // namespace sv::service
