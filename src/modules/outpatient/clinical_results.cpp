// Result entry and the doctor's recent results. A value past its test's panic limit is held back
// until someone records whom they told: the call is written in the same transaction as the
// result, so a released critical value always has its call.
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "domain/decimal.hpp"
#include "domain/documents.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/outpatient/clinical.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// What result entry needs of the order.
struct OrderWork {
  std::string kind;
  std::int64_t visitId = 0;
  std::int64_t orderedBy = 0;
  std::string description;
  std::optional<double> panicLow, panicHigh;  // the rate item's
};

// A stored limit that does not read as a number is no limit.
std::optional<double> limit(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || p != text->data() + text->size() || text->empty()) return std::nullopt;
  return v;
}

OrderWork readWork(const Ctx& ctx, store::On on, std::int64_t orderId) {
  OrderWork w;
  std::optional<std::string> low, high;
  try {
    if (!on.QueryRow(ctx,
                     "SELECT o.kind, o.visit_id, COALESCE(o.ordered_by, 0), o.description, "
                     "CAST(r.panic_low AS TEXT), CAST(r.panic_high AS TEXT) "
                     "FROM orders o LEFT JOIN rate_items r ON r.id = o.rate_item_id WHERE o.id = ?",
                     orderId)
             .found(w.kind, w.visitId, w.orderedBy, w.description, low, high))
      throw Error(ErrNotFound);
  } catch (const Error& e) {
    if (is(e, ErrNotFound)) throw;
    throw wrap(e, "reading the order");
  }
  w.panicLow = limit(low);
  w.panicHigh = limit(high);
  return w;
}

// The limits a value is judged by: an analyser's own; a lone value that carries none takes its
// test's. Limits that come with a result entered by hand are dropped: a client's wide limits
// would release a critical value with no call recorded.
std::pair<std::optional<double>, std::optional<double>> panicLimits(const ResultValue& v, const OrderWork& w,
                                                                    std::size_t count, bool analyser) {
  std::optional<double> low, high;
  if (analyser) {
    low = v.panicLow;
    high = v.panicHigh;
  }
  if (count == 1 && !low && !high) return {w.panicLow, w.panicHigh};
  return {low, high};
}

bool pastLimit(const ResultValue& v, const std::pair<std::optional<double>, std::optional<double>>& limits) {
  if (!v.value) return false;
  const auto& [low, high] = limits;
  return (low && *v.value < *low) || (high && *v.value > *high);
}

std::string_view flagOf(const ResultValue& v) {
  if (v.value && v.refLow && *v.value < *v.refLow) return "low";
  if (v.value && v.refHigh && *v.value > *v.refHigh) return "high";
  return "normal";
}


}  // namespace

void addToSummary(std::string& summary, std::string_view analyte, std::string_view value) {
  if (!summary.empty()) summary += ", ";
  summary += analyte;
  summary += ' ';
  summary += value;
}

void Clinical::RecordResult(const Ctx& ctx, std::int64_t orderId, const Staff& staff, const ResultRequest& in) const {
  const std::string told(trimSpace(in.told));
  OrderWork w;
  bool waits = false;
  db_->InTx(ctx, [&](store::Tx& tx) {
    // Whose work the order is and the limits it is judged by are read with the write they allow.
    w = readWork(ctx, store::On(*db_, tx), orderId);
    // The route admits the keys of all three queues; each order is finished by its own.
    if (!holds(staff, workPermission(w.kind))) throw refuse(ErrNotYourWork, 403);
    std::vector<std::size_t> past;
    for (std::size_t i = 0; i < in.values.size(); ++i)
      if (pastLimit(in.values[i], panicLimits(in.values[i], w, in.values.size(), in.analyser))) past.push_back(i);
    if (!past.empty() && told.empty()) {
      std::int64_t calls = 0;  // without proof of an earlier call the value stays held back
      orNone(ctx, log_, "counting a result's critical calls", {AnyFault},
             [&] { tx.QueryRow(ctx, "SELECT COUNT(*) FROM critical_calls WHERE order_id = ?", orderId).scan(calls); });
      if (calls == 0) throw refuse(ErrPanicUntold, 400);
    }

    const bool lab = w.kind == "lab";
    const Time now = clock_->now();
    // Read in the transaction: a result must not skip the signature on a failed read.
    waits = lab && PathologistSignOff(ctx, store::On(*db_, tx));
    if (!told.empty()) {
      for (auto i : past) {
        const auto& v = in.values[i];
        const std::string said(trimSpace(plainDecimal(*v.value) + " " + v.unit));
        try {
          tx.Exec(ctx,
                  "INSERT INTO critical_calls (order_id, analyte, value, told_whom, told_by, told_at) "
                  "VALUES (?, ?, ?, ?, ?, ?)",
                  orderId, v.analyte, said, told, staff.id, now);
        } catch (const Error& e) {
          throw wrap(e, "recording the call");
        }
      }
    }

    std::optional<Time> completedAt;
    if (!waits) completedAt = now;
    store::ExecResult changed;
    try {
      changed = tx.Exec(ctx,
                        "UPDATE orders SET status = ?, completed_at = ?, completed_by = ?, notes = ? "
                        "WHERE id = ? AND status IN ('in_queue', 'in_progress')",
                        waits ? "in_progress" : "completed", completedAt, staff.id, in.notes, orderId);
    } catch (const Error& e) {
      throw wrap(e, "completing the order");
    }
    if (changed.rowsAffected == 0) throw Error(ErrNotFound, "that work is not in a queue");
    if (!lab) return;  // other work keeps no values: they served the panic rule alone

    std::int64_t resultId = 0;
    bool existing = tx.QueryRow(ctx, "SELECT id FROM lab_results WHERE order_id = ?", orderId).found(resultId);
    if (!existing) {
      try {
        resultId = db_->InsertID(ctx, &tx,
                                 "INSERT INTO lab_results (order_id, number, remarks, entered_by, completed_at, "
                                 "verified_at, mock) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                 orderId, DocumentNumber(LabResultPrefix, now), in.remarks, staff.id, now, now,
                                 in.mock);
      } catch (const Error& e) {
        throw wrap(e, "saving the result");
      }
    } else {
      try {
        tx.Exec(ctx,
                "UPDATE lab_results SET remarks = ?, entered_by = ?, mock = ?, completed_at = ?, verified_at = ? "
                "WHERE id = ?",
                in.remarks, staff.id, in.mock, now, now, resultId);
      } catch (const Error& e) {
        throw wrap(e, "updating the result");
      }
      tx.Exec(ctx, "DELETE FROM lab_result_values WHERE lab_result_id = ?", resultId);
    }

    for (std::size_t i = 0; i < in.values.size(); ++i) {
      const auto& v = in.values[i];
      if (trimSpace(v.analyte).empty()) continue;  // its place in the order still counts
      try {
        tx.Exec(ctx,
                "INSERT INTO lab_result_values (lab_result_id, analyte, value_num, value_text, unit, ref_low, "
                "ref_high, flag, sort_order, original) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                resultId, v.analyte, v.value, v.text, v.unit, v.refLow, v.refHigh, flagOf(v),
                static_cast<std::int64_t>(i), static_cast<const std::string&>(v.original));
      } catch (const Error& e) {
        throw wrapf(e, "saving result value {}", quote(v.analyte));
      }
    }
  });

  if (waits) {
    hub_->Publish(ctx, {.topic = realtime::topic::Lab,
                        .kind = realtime::kind::AwaitingSignature,
                        .payload = realtime::payload::Order{.orderId = orderId}});
    publishQueue(ctx, orderId, realtime::kind::OrderVerified);
    return;
  }
  resultReady(ctx, orderId, w.visitId, w.orderedBy, w.kind, w.description);
}

void Clinical::resultReady(const Ctx& ctx, std::int64_t orderId, std::int64_t visitId, std::int64_t orderedBy,
                           std::string_view kind, std::string_view description) const {
  if (kind == "lab" && orderedBy > 0)
    hub_->Publish(ctx, {.topic = realtime::topic::Results,
                        .kind = realtime::kind::ResultReady,
                        .staffId = orderedBy,
                        .payload = realtime::payload::Result{
                            .orderId = orderId, .visitId = visitId, .test = std::string(description)}});
  publishQueue(ctx, orderId, realtime::kind::OrderCompleted);
}

std::vector<ResultSummary> Clinical::RecentResults(const Ctx& ctx, std::int64_t doctorId, std::int64_t limit) const {
  if (limit <= 0) limit = 10;
  // The newest finished orders first, then each one's values in their order; an order without
  // values still comes once. Radiology's studies join the list with radiology, before which none
  // can be ordered.
  std::vector<ResultSummary> out;
  try {
    auto rows = db_->Query(
        ctx,
        "SELECT t.id, t.visit_id, t.patient_id, t.name, t.description, t.done_at, t.reports, x.analyte, "
        "CASE WHEN x.value_num IS NULL THEN x.value_text ELSE CAST(x.value_num AS TEXT) END, x.flag "
        "FROM (SELECT o.id, o.visit_id, v.patient_id, p.name, o.description, r.id AS result_id, "
        "CAST(COALESCE(r.completed_at, o.completed_at) AS TEXT) AS done_at, o.completed_at AS sort_at, "
        "(SELECT COUNT(*) FROM lab_report_files f WHERE f.order_id = o.id) AS reports "
        "FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id "
        "LEFT JOIN lab_results r ON r.order_id = o.id "
        "WHERE o.ordered_by = ? AND o.kind = 'lab' AND o.status = 'completed' "
        "ORDER BY o.completed_at IS NULL, o.completed_at DESC, o.id DESC LIMIT ?) t "
        "LEFT JOIN lab_result_values x ON x.lab_result_id = t.result_id "
        "ORDER BY t.sort_at IS NULL, t.sort_at DESC, t.id DESC, x.sort_order, x.id",
        doctorId, limit);
    while (rows.next()) {
      std::int64_t orderId = 0;
      std::optional<std::string> doneAt, analyte, value, flag;
      ResultSummary s;
      try {
        rows.scan(orderId, s.visitId, s.patientId, s.patientName, s.test, doneAt, s.reportCount, analyte, value, flag);
      } catch (const Error& e) {
        throw wrap(e, "reading a result");
      }
      if (out.empty() || out.back().orderId != orderId) {
        s.orderId = orderId;
        s.hasReport = s.reportCount > 0;
        s.flag = "normal";
        s.completedAt = doneAt.value_or("");
        out.push_back(std::move(s));
      }
      auto& r = out.back();
      if (!analyte) continue;
      addToSummary(r.summary, *analyte, value.value_or(""));
      if (r.flag == "normal" && flag && *flag != "normal") r.flag = *flag;
    }
  } catch (const Error& e) {
    throw wrap(e, "reading recent results");
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ResultSummary& a, const ResultSummary& b) { return a.completedAt > b.completedAt; });
  if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
  return out;
}

}  // namespace sv::service
