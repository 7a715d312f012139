// The Levey-Jennings chart of one control and test for a month, and taking the lab's own mean and
// SD as the test's target. The chart only reads, statement by statement.
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "realtime/hub.hpp"
#include "modules/lab/lab_qc.hpp"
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
      db_->QueryRow(ctx,
                    "SELECT analyte, unit FROM analyser_codes WHERE id = (SELECT MIN(id) FROM analyser_codes "
                    "WHERE analyser_id = ? AND UPPER(code) = UPPER(?))",
                    chart.control.analyserId, code)
          .found(chart.analyte, chart.unit);
    } catch (const Error&) {
      if (ctx.done()) throw;
      chart.analyte.clear();
      chart.unit.clear();
    }
  }

  std::vector<double> accepted;
  {
    auto rows = db_->Query(ctx,
                           "SELECT r.id, r.received_at, r.entered_by, v.value, v.z, v.rules, v.verdict "
                           "FROM qc_values v JOIN qc_runs r ON r.id = v.run_id "
                           "WHERE r.control_id = ? AND UPPER(v.code) = UPPER(?) AND r.received_at >= ? "
                           "AND r.received_at < ? ORDER BY r.received_at, r.id, v.id",
                           controlId, code, span.from, span.to);
    while (rows.next()) {
      QCPoint p;
      std::string receivedAt, rules;
      std::optional<std::int64_t> enteredBy;
      rows.scan(p.runId, receivedAt, enteredBy, p.value, p.z, rules, p.verdict);
      if (auto t = ParseSQLTime(receivedAt)) {
        p.at = RFC3339(*t);
        p.day = dayAndClock(*t);
      }
      p.rules = commaList(rules);
      p.byHand = enteredBy.has_value();
      if (p.verdict == "in" || p.verdict == "warning") accepted.push_back(p.value);
      chart.points.push_back(std::move(p));
    }
  }
  chart.stats = statsOf(accepted);
  chart.own = own(ctx, controlId, code);
  chart.canOwn = chart.own.n >= kOwnTargetRuns && chart.own.sd > 0;

  auto rows = db_->Query(ctx,
                         "SELECT c.changed_at, c.mean, c.sd, c.source, c.runs, COALESCE(s.name, '') "
                         "FROM qc_target_changes c LEFT JOIN staff s ON s.id = c.changed_by "
                         "WHERE c.control_id = ? AND UPPER(c.code) = UPPER(?) ORDER BY c.changed_at DESC, c.id DESC",
                         controlId, code);
  while (rows.next()) {
    QCTargetChange c;
    std::string changedAt;
    rows.scan(changedAt, c.mean, c.sd, c.source, c.runs, c.by);
    if (auto t = ParseSQLTime(changedAt)) c.at = fmt::format("{} {}", dayMonth(*t), localParts(*t).year);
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
    std::int64_t id = 0;
    QCTarget before;
    // The change log names the target as it was when it changed, not as it was read above.
    if (!tx.QueryRow(ctx,
                     "SELECT id, code, mean, sd, source FROM qc_targets WHERE control_id = ? "
                     "AND UPPER(code) = UPPER(?) ORDER BY id DESC LIMIT 1 FOR UPDATE",
                     controlId, code)
             .found(id, before.code, before.mean, before.sd, before.source))
      throw Error(ErrNotFound);
    tx.Exec(ctx, "UPDATE qc_targets SET mean = ?, sd = ?, source = 'own', set_by = ?, set_at = ? WHERE id = ?",
            stats.mean, stats.sd, by.id, clock_->now(), id);
    logTarget(ctx, tx, controlId, before.code, before, stats.n,
              QCTarget{.code = before.code, .mean = stats.mean, .sd = stats.sd, .source = "own"}, by);
  });
  changed(ctx);
  return Chart(ctx, controlId, code, "");
}

}  // namespace sv::service
