// The Levey-Jennings chart of one control and test for a month, and taking the lab's own mean and
// SD as the test's target. The chart only reads, statement by statement.
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "realtime/hub.hpp"
#include "modules/lab/lab_qc.hpp"
#include "modules/lab/lab_rows.hpp"
#include "modules/lab/queries.hpp"
#include "store/db.hpp"

namespace sv::service {

QCMonthSpan qcMonth(std::string_view text, Time now) {
  QCMonthSpan m;
  if (text.empty()) {
    auto p = localParts(now);
    m.month = fmt::format("{:04d}-{:02d}", p.year, p.month);
  } else {
    m.month = std::string(text);
  }
  // Only "YYYY-MM": the day reader then refuses a one-digit month, a month 13, a year out of range
  // and the like.
  auto from = m.month.size() == 7 ? startOfDay(m.month + "-01") : std::nullopt;
  if (!from) throw Error(ErrNotFound);
  m.from = *from;
  m.to = addDate(*from, 0, 1, 0);
  return m;
}

QCChart LabQC::Chart(const Ctx& ctx, std::int64_t controlId, std::string_view code, std::string_view month) const {
  auto c = control(ctx, *db_, controlId);
  return chartOf(ctx, std::move(c), code, qcMonth(month, clock_->now()));
}

QCChart LabQC::chartOf(const Ctx& ctx, QCControl control, std::string_view code, const QCMonthSpan& span) const {
  QCChart chart;
  const auto controlId = control.id;
  chart.control = std::move(control);
  chart.code = std::string(code);
  chart.month = span.month;
  const auto upper = asciiUpper(code);
  for (const auto& t : chart.control.targets) {
    if (asciiUpper(t.code) != upper) continue;
    chart.target = t;
    chart.code = t.code;
    chart.analyte = t.analyte;
    chart.unit = t.unit;
  }
  if (chart.analyte.empty()) {
    // Only labels the chart: without them it still draws.
    try {
      if (auto label = db_->Maybe(ctx, q::qc_analyte_of_code, chart.control.analyserId, code)) {
        chart.analyte = std::move(label->analyte);
        chart.unit = std::move(label->unit);
      }
    } catch (const Error&) {
      if (ctx.done()) throw;
      chart.analyte.clear();
      chart.unit.clear();
    }
  }

  std::vector<double> accepted;
  for (auto& r : db_->All(ctx, q::qc_chart_points, controlId, code, span.from, span.to)) {
    QCPoint p{.runId = r.runId,
              .value = r.value,
              .z = r.z,
              .rules = commaList(r.rules),
              .verdict = std::move(r.verdict),
              .byHand = r.enteredBy.has_value()};
    if (auto t = ParseSQLTime(r.receivedAt)) {
      p.at = RFC3339(*t);
      p.day = dayAndClock(*t);
    }
    if (p.verdict == "in" || p.verdict == "warning") accepted.push_back(p.value);
    chart.points.push_back(std::move(p));
  }
  chart.stats = statsOf(accepted);
  chart.own = own(ctx, controlId, code);
  chart.canOwn = chart.own.n >= kOwnTargetRuns && chart.own.sd > 0;

  for (auto& r : db_->All(ctx, q::qc_target_changes_of, controlId, code)) {
    QCTargetChange c{
        .mean = r.mean, .sd = r.sd, .source = std::move(r.source), .runs = r.runs, .by = std::move(r.byName)};
    if (auto t = ParseSQLTime(r.changedAt)) c.at = fmt::format("{} {}", dayMonth(*t), localParts(*t).year);
    chart.changes.push_back(std::move(c));
  }
  return chart;
}

QCChart LabQC::UseOwn(const Ctx& ctx, std::int64_t controlId, std::string_view code, const Staff& by) const {
  const auto c = control(ctx, *db_, controlId);
  const auto upper = asciiUpper(code);
  bool found = false;
  for (const auto& t : c.targets) found = found || asciiUpper(t.code) == upper;
  if (!found) throw Error(ErrNotFound);

  // Read before the write, as the chart shows them; the target itself is read again under the lock.
  const auto stats = own(ctx, controlId, code);
  if (stats.n < kOwnTargetRuns || !(stats.sd > 0)) throw refuse(ErrOwnTooFew, 409);

  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    // The change log names the target as it was when it changed, not as it was read above.
    const auto stored = tx.Maybe(ctx, q::qc_target_for_update, controlId, code);
    if (!stored) throw Error(ErrNotFound);
    const QCTarget before{.code = stored->code, .mean = stored->mean, .sd = stored->sd, .source = stored->source};
    tx.Exec(ctx, q::qc_target_set_own, stats.mean, stats.sd, by.id, clock_->now(), stored->id);
    logTarget(ctx, tx, controlId, before.code, before, stats.n,
              QCTarget{.code = before.code, .mean = stats.mean, .sd = stats.sd, .source = "own"}, by);
  });
  changed(ctx);
  return Chart(ctx, controlId, code, "");
}

}  // namespace sv::service
