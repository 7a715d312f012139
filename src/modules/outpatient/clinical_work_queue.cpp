// The work queues of the lab bench, the procedure room and the pharmacy: what waits, what was
// finished, and starting a piece of work.
#include <map>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/outpatient/clinical.hpp"
#include "modules/outpatient/queries.hpp"
#include "modules/outpatient/rows.hpp"
#include "modules/desk/reception.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// The columns every list of work starts with.
template <typename Row>
QueueItem workItem(Row& r) {
  // The strings are moved out, so the row is spent afterwards: a caller may still take only the
  // fields not used here, as Queue does with allergies and Completed with completedBy.
  return {.orderId = r.orderId,
          .visitId = r.visitId,
          .token = std::move(r.token),
          .patientName = std::move(r.patientName),
          .ageSex = ageSexOf(r.ageYears, r.sex),
          .description = std::move(r.description),
          .doctor = std::move(r.doctor),
          .status = std::move(r.status),
          .orderedAt = RFC3339(r.orderedAt),
          .notes = std::move(r.notes),
          .hasReport = r.reportCount > 0,
          .reportCount = r.reportCount};
}

}  // namespace

std::vector<QueueItem> Clinical::Queue(const Ctx& ctx, std::string_view kind) const {
  // Each row becomes its item as it is read: a queue of a thousand orders is not held twice.
  std::vector<QueueItem> out;
  db_->Each(
      ctx, q::order_queue,
      [&](QueueWorkRow r) {
        // The reference is good only until the next row is added, since growth may move the items;
        // it must not outlive this callback.
        auto& item = out.emplace_back(workItem(r));
        item.allergies = std::move(r.allergies);
        item.resultType = std::move(r.resultType);
        item.unit = std::move(r.unit);
        item.refLow = r.refLow;
        item.refHigh = r.refHigh;
        item.sampleNumber = std::move(r.sampleNumber);
      },
      kind);
  return out;
}

// Fills fewer fields than workItem: age and sex, doctor, notes and reports keep their defaults in
// this list.
std::vector<QueueItem> Clinical::SentForTests(const Ctx& ctx, std::int64_t doctorId) const {
  std::vector<QueueItem> out;
  for (auto& r : db_->All(ctx, q::order_sent_for_tests, doctorId))
    out.push_back({.orderId = r.orderId,
                   .visitId = r.visitId,
                   .token = std::move(r.token),
                   .patientName = std::move(r.patientName),
                   .description = std::move(r.description),
                   .status = std::move(r.status),
                   .orderedAt = RFC3339(r.orderedAt)});
  return out;
}

std::vector<QueueItem> Clinical::Completed(const Ctx& ctx, std::string_view kind, int limit) const {
  // A limit out of range falls back to 50 and is not cut to the nearest bound: 200 stays 200, but
  // 201 becomes 50.
  if (limit < 1 || limit > 200) limit = 50;
  std::vector<QueueItem> out;
  for (auto& r : db_->All(ctx, q::order_completed, kind, limit)) {
    auto item = workItem(r);
    item.completedBy = std::move(r.completedBy);
    out.push_back(std::move(item));
  }
  // Runs once the list is complete, because it keeps pointers to the items and a later push_back
  // could leave them dangling.
  summarise(ctx, out);
  return out;
}

// Fetches the values of all listed orders in one query instead of one per order. Orders 12 and 15
// are passed as the text "[12,15]"; an order with no values keeps its resultSummary untouched.
void Clinical::summarise(const Ctx& ctx, std::vector<QueueItem>& items) const {
  if (items.empty()) return;
  std::map<std::int64_t, QueueItem*> byOrder;
  std::string ids;
  for (auto& q : items) {
    byOrder[q.orderId] = &q;
    ids += (ids.empty() ? "[" : ",") + std::to_string(q.orderId);
  }
  ids += "]";
  std::map<std::int64_t, std::string> summaries;
  // Grouping by order id means rows of different orders may arrive mixed; within an order the
  // values join in the order read, such as "Hb 9.1, WBC 7".
  for (const auto& v : db_->All(ctx, q::order_result_values, ids))
    addToSummary(summaries[v.orderId], v.analyte, v.value);
  // Relies on the query returning only ids it was given: for any other, the lookup would create a
  // null pointer.
  for (auto& [order, summary] : summaries) byOrder[order]->resultSummary = std::move(summary);
}

// The kind is read in the same transaction as the start it permits, and the event goes out only
// after that transaction has ended without an error.
void Clinical::StartOrder(const Ctx& ctx, std::int64_t orderId, const Staff& staff) const {
  db_->InTx(ctx, [&](store::Tx& tx) {
    const auto kind = tx.Maybe<std::string>(ctx, q::order_kind, orderId);
    if (!kind) throw Error(ErrNotFound, "that work is not waiting in a queue");
    // Each bench starts only its own kind of work.
    if (!holds(staff, workPermission(*kind))) throw refuse(ErrNotYourWork, 403);
    // The update decides whether the order can still be started; no row changed is reported just
    // like an unknown order.
    if (tx.Exec(ctx, q::order_start, clock_->now(), orderId).rowsAffected == 0)
      throw Error(ErrNotFound, "that work is not waiting in a queue");
  });
  publishQueue(ctx, orderId, realtime::kind::OrderStarted);
}

// Called after the change is committed, since it reads through db_ and not through a transaction.
// The order's own kind picks the topic, while the kind argument names the event.
void Clinical::publishQueue(const Ctx& ctx, std::int64_t orderId, std::string_view kind) const {
  // The move is done; a screen that misses this event catches up on its next refresh.
  const auto orderKind = orNone(ctx, log_, "reading the kind of an order that moved", {AnyFault},
                                [&] { return db_->Maybe<std::string>(ctx, q::order_kind, orderId); });
  // Two layers of optional: the outer is empty when the read failed, the inner when no such order
  // was found. Either way nothing is sent and the caller's work stands.
  if (!orderKind || !*orderKind) return;
  hub_->Publish(ctx, {.topic = topicOf(**orderKind),
                      .kind = std::string(kind),
                      .payload = realtime::payload::Order{.orderId = orderId}});
}

}  // namespace sv::service
