// The work queues of the lab bench, the procedure room and the pharmacy: what waits, what was
// finished, and starting a piece of work.
#include <map>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/outpatient/clinical.hpp"
#include "modules/desk/reception.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// The patient, order and ordering doctor columns every list of work starts with; scanWork reads them.
constexpr std::string_view kWork =
    "SELECT o.id, o.visit_id, COALESCE(v.token, ''), p.name, p.age_years, p.sex, o.description, "
    "COALESCE(s.name, ''), o.status, o.notes, "
    "(SELECT COUNT(*) FROM lab_report_files f WHERE f.order_id = o.id), ";
constexpr std::string_view kWorkJoins =
    "FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id "
    "LEFT JOIN staff s ON s.id = o.ordered_by ";

template <typename... More>
QueueItem scanWork(const store::Rows& rows, More&... more) {
  QueueItem q;
  std::optional<std::int64_t> age;
  std::string token, sex, doctor;
  Time at{};
  rows.scan(q.orderId, q.visitId, token, q.patientName, age, sex, q.description, doctor, q.status, q.notes,
            q.reportCount, at, more...);
  q.hasReport = q.reportCount > 0;
  q.token = token;
  q.ageSex = ageSexOf(age, sex);
  q.doctor = doctor;
  q.orderedAt = RFC3339(at);
  return q;
}

}  // namespace

std::vector<QueueItem> Clinical::Queue(const Ctx& ctx, std::string_view kind) const {
  std::vector<QueueItem> out;
  store::Rows rows;
  try {
    rows = db_->Query(ctx,
                      std::string(kWork) +
                          "o.ordered_at, p.allergies, COALESCE(r.result_type, 'none'), COALESCE(r.unit, ''), "
                          "r.ref_low, r.ref_high, COALESCE(ls.number, '') " +
                          std::string(kWorkJoins) +
                          "LEFT JOIN rate_items r ON r.id = o.rate_item_id "
                          "LEFT JOIN lab_samples ls ON ls.id = o.sample_id "
                          "WHERE o.kind = ? AND o.status IN ('in_queue', 'in_progress') "
                          // A tube on its way from a patient's home is not at the bench yet.
                          "AND (o.sample_id IS NULL OR ls.status = 'received') "
                          // A released result waiting for the pathologist is done at the bench.
                          "AND NOT EXISTS (SELECT 1 FROM lab_results lr WHERE lr.order_id = o.id "
                          "AND lr.verified_at IS NOT NULL) ORDER BY o.released_at, o.id",
                      kind);
  } catch (const Error& e) {
    throw wrapf(e, "reading the {} queue", kind);
  }
  try {
    while (rows.next()) {
      std::string allergies, type, unit, sample;
      std::optional<double> low, high;
      auto q = scanWork(rows, allergies, type, unit, low, high, sample);
      q.allergies = allergies;
      q.resultType = type;
      q.unit = unit;
      q.refLow = low;
      q.refHigh = high;
      q.sampleNumber = sample;
      out.push_back(std::move(q));
    }
  } catch (const Error& e) {
    throw wrap(e, "reading a queue row");
  }
  return out;
}

std::vector<QueueItem> Clinical::SentForTests(const Ctx& ctx, std::int64_t doctorId) const {
  std::vector<QueueItem> out;
  store::Rows rows;
  try {
    rows = db_->Query(ctx,
                      "SELECT o.id, o.visit_id, COALESCE(v.token, ''), p.name, o.description, o.status, o.ordered_at "
                      "FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id "
                      "WHERE o.ordered_by = ? AND o.status IN ('pending_payment', 'in_queue', 'in_progress') "
                      "ORDER BY o.id DESC LIMIT 10",
                      doctorId);
  } catch (const Error& e) {
    throw wrap(e, "reading sent tests");
  }
  try {
    while (rows.next()) {
      QueueItem q;
      std::string token;
      Time ordered{};
      rows.scan(q.orderId, q.visitId, token, q.patientName, q.description, q.status, ordered);
      q.token = token;
      q.orderedAt = RFC3339(ordered);
      out.push_back(std::move(q));
    }
  } catch (const Error& e) {
    throw wrap(e, "reading a sent test");
  }
  return out;
}

std::vector<QueueItem> Clinical::Completed(const Ctx& ctx, std::string_view kind, int limit) const {
  if (limit < 1 || limit > 200) limit = 50;
  std::vector<QueueItem> out;
  store::Rows rows;
  try {
    // Written out so that both databases put an order never stamped as completed last.
    rows = db_->Query(ctx,
                      std::string(kWork) + "COALESCE(o.completed_at, o.ordered_at), COALESCE(c.name, '') " +
                          std::string(kWorkJoins) +
                          "LEFT JOIN staff c ON c.id = o.completed_by WHERE o.kind = ? AND o.status = 'completed' "
                          "ORDER BY CASE WHEN o.completed_at IS NULL THEN 1 ELSE 0 END, o.completed_at DESC, "
                          "o.id DESC LIMIT ?",
                      kind, limit);
  } catch (const Error& e) {
    throw wrapf(e, "reading completed {} work", kind);
  }
  try {
    while (rows.next()) {
      std::string by;
      auto q = scanWork(rows, by);
      q.completedBy = by;
      out.push_back(std::move(q));
    }
  } catch (const Error& e) {
    throw wrap(e, "reading a completed row");
  }
  summarise(ctx, out);
  return out;
}

void Clinical::summarise(const Ctx& ctx, std::vector<QueueItem>& items) const {
  if (items.empty()) return;
  std::map<std::int64_t, QueueItem*> byOrder;
  std::string ids;
  for (auto& q : items) {
    byOrder[q.orderId] = &q;
    ids += (ids.empty() ? "" : ",") + std::to_string(q.orderId);
  }
  std::map<std::int64_t, std::string> summaries;
  try {
    // The ids are the orders just read, so they go into the statement as they are.
    auto rows = db_->Query(ctx,
                           "SELECT r.order_id, x.analyte, "
                           "CASE WHEN x.value_num IS NULL THEN x.value_text ELSE CAST(x.value_num AS TEXT) END "
                           "FROM lab_results r JOIN lab_result_values x ON x.lab_result_id = r.id "
                           "WHERE r.order_id IN (" + ids + ") ORDER BY r.order_id, r.id, x.id");
    while (rows.next()) {
      std::int64_t order = 0;
      std::string analyte, value;
      rows.scan(order, analyte, value);
      addToSummary(summaries[order], analyte, value);
    }
  } catch (const Error& e) {
    throw wrap(e, "reading the finished work's values");
  }
  for (auto& [order, summary] : summaries) byOrder[order]->resultSummary = std::move(summary);
}

void Clinical::StartOrder(const Ctx& ctx, std::int64_t orderId, const Staff& staff) const {
  db_->InTx(ctx, [&](store::Tx& tx) {
    std::string kind;
    bool found = false;
    wrapped("reading the order",
            [&] { found = tx.QueryRow(ctx, "SELECT kind FROM orders WHERE id = ?", orderId).found(kind); });
    if (!found) throw Error(ErrNotFound, "that work is not waiting in a queue");
    // Each bench starts only its own kind of work.
    if (!holds(staff, workPermission(kind))) throw refuse(ErrNotYourWork, 403);
    store::ExecResult r;
    try {
      r = tx.Exec(ctx, "UPDATE orders SET status = 'in_progress', started_at = ? WHERE id = ? AND status = 'in_queue'",
                  clock_->now(), orderId);
    } catch (const Error& e) {
      throw wrap(e, "starting the order");
    }
    if (r.rowsAffected == 0) throw Error(ErrNotFound, "that work is not waiting in a queue");
  });
  publishQueue(ctx, orderId, realtime::kind::OrderStarted);
}

void Clinical::publishQueue(const Ctx& ctx, std::int64_t orderId, std::string_view kind) const {
  std::string orderKind;
  // The move is done; a screen that misses this event catches up on its next refresh.
  if (!orNone(ctx, log_, "reading the kind of an order that moved", {AnyFault}, [&] {
         return db_->QueryRow(ctx, "SELECT kind FROM orders WHERE id = ?", orderId).found(orderKind);
       }).value_or(false))
    return;
  hub_->Publish(ctx, {.topic = topicOf(orderKind),
                      .kind = std::string(kind),
                      .payload = realtime::payload::Order{.orderId = orderId}});
}

}  // namespace sv::service
