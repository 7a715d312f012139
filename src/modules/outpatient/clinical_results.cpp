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
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/documents/numbers.hpp"
#include "modules/outpatient/clinical.hpp"
#include "modules/outpatient/queries.hpp"
#include "modules/outpatient/rows.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// A stored limit that does not read as a number is no limit.
std::optional<double> limit(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || p != text->data() + text->size() || text->empty()) return std::nullopt;
  return v;
}

// The limits a value is judged by: an analyser's own; a lone value that carries none takes its
// test's. Limits that come with a result entered by hand are dropped: a client's wide limits
// would release a critical value with no call recorded.
std::pair<std::optional<double>, std::optional<double>> panicLimits(const ResultValue& v, const ResultOrderWork& w,
                                                                    std::size_t count, bool analyser) {
  std::optional<double> low, high;
  if (analyser) {
    low = v.panicLow;
    high = v.panicHigh;
  }
  if (count == 1 && !low && !high) return {limit(w.panicLow), limit(w.panicHigh)};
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
  ResultOrderWork w;
  bool waits = false;
  db_->InTx(ctx, [&](store::Tx& tx) {
    // Whose work the order is and the limits it is judged by are read with the write they allow.
    auto work = tx.Maybe(ctx, q::result_order_work, orderId);
    if (!work) throw Error(ErrNotFound);
    w = std::move(*work);
    // The route admits the keys of all three queues; each order is finished by its own.
    if (!holds(staff, workPermission(w.kind))) throw refuse(ErrNotYourWork, 403);
    std::vector<std::size_t> past;
    for (std::size_t i = 0; i < in.values.size(); ++i)
      if (pastLimit(in.values[i], panicLimits(in.values[i], w, in.values.size(), in.analyser))) past.push_back(i);
    if (!past.empty() && told.empty()) {
      std::int64_t calls = 0;  // without proof of an earlier call the value stays held back
      orNone(ctx, log_, "counting a result's critical calls", {AnyFault},
             [&] { calls = tx.Value<std::int64_t>(ctx, q::result_critical_calls, orderId); });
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
        tx.Exec(ctx, q::result_insert_critical_call, orderId, v.analyte, said, told, staff.id, now);
      }
    }

    std::optional<Time> completedAt;
    if (!waits) completedAt = now;
    if (tx.Exec(ctx, q::result_complete_order, waits ? "in_progress" : "completed", completedAt, staff.id, in.notes,
                orderId)
            .rowsAffected == 0)
      throw Error(ErrNotFound, "that work is not in a queue");
    if (!lab) return;  // other work keeps no values: they served the panic rule alone

    std::int64_t resultId = 0;
    if (auto existing = tx.Maybe<std::int64_t>(ctx, q::result_of_order, orderId)) {
      resultId = *existing;
      tx.Exec(ctx, q::result_update, in.remarks, staff.id, in.mock, now, now, resultId);
      tx.Exec(ctx, q::result_clear_values, resultId);
    } else {
      resultId = tx.InsertID(ctx, q::result_insert, orderId, nextLabResultNumber(ctx, tx, *clock_), in.remarks,
                             staff.id, now, now, in.mock);
    }

    for (std::size_t i = 0; i < in.values.size(); ++i) {
      const auto& v = in.values[i];
      if (trimSpace(v.analyte).empty()) continue;  // its place in the order still counts
      // Named by its analyte: the statement alone does not say which value failed.
      try {
        tx.Exec(ctx, q::result_insert_value, resultId, v.analyte, v.value, v.text, v.unit, v.refLow, v.refHigh,
                flagOf(v), static_cast<std::int64_t>(i), static_cast<const std::string&>(v.original));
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
  // values still comes once. The doctor's finished studies join them.
  std::vector<ResultSummary> out;
  for (auto& row : db_->All(ctx, q::result_recent, doctorId, limit)) {
    if (out.empty() || out.back().orderId != row.orderId)
      out.push_back({.orderId = row.orderId,
                     .visitId = row.visitId,
                     .patientId = row.patientId,
                     .patientName = std::move(row.patientName),
                     .test = std::move(row.test),
                     .flag = "normal",
                     .hasReport = row.reportCount > 0,
                     .reportCount = row.reportCount,
                     .completedAt = row.doneAt ? localSQLTime(*row.doneAt) : ""});
    auto& r = out.back();
    if (!row.analyte) continue;
    addToSummary(r.summary, *row.analyte, row.value.value_or(""));
    if (r.flag == "normal" && row.flag && *row.flag != "normal") r.flag = *row.flag;
  }
  for (auto& s : db_->All(ctx, q::result_recent_studies, doctorId, limit))
    out.push_back({.visitId = s.visitId,
                   .patientId = s.patientId,
                   .patientName = std::move(s.patientName),
                   .test = std::move(s.test),
                   .summary = std::move(s.summary),
                   .flag = "normal",
                   .hasReport = s.reportCount > 0,
                   .reportCount = s.reportCount,
                   .completedAt = localSQLTime(std::string_view(s.doneAt)),
                   .studyId = s.studyId});
  std::stable_sort(out.begin(), out.end(),
                   [](const ResultSummary& a, const ResultSummary& b) { return a.completedAt > b.completedAt; });
  if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
  return out;
}

}  // namespace sv::service
