// The month's QC log: per analyser a row per control and test with the month's figures, the
// rejections opened in the month with what was done, the target changes and the held results
// released by hand. The web client lays it out on the letterhead; here it is only read, statement
// by statement, so a run filed meanwhile may show in one section and not yet in another.
#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "domain/decimal.hpp"
#include "modules/lab/lab_qc.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

std::int64_t countVerdict(const std::vector<QCPoint>& points, std::string_view verdict) {
  return std::count_if(points.begin(), points.end(), [&](const QCPoint& p) { return p.verdict == verdict; });
}

std::vector<QCMonthMachine> machinesOf(std::vector<QCChart> charts) {
  std::vector<std::tuple<std::string, std::string, std::string, QCChart*>> order;
  order.reserve(charts.size());
  for (auto& c : charts) order.emplace_back(c.control.analyser, c.code, controlLabel(c.control.level, c.control.name), &c);
  // Byte order of the texts; two controls of one label on analysers of one name keep the pairs' order.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a)) < std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b));
  });
  std::vector<QCMonthMachine> out;
  for (auto& [analyser, code, label, chart] : order) {
    if (out.empty() || out.back().analyser != analyser) out.push_back({.analyser = analyser});
    QCMonthRow row{.control = std::move(label),
                   .lot = chart->control.lot,
                   .code = std::move(chart->code),
                   .analyte = std::move(chart->analyte),
                   .unit = std::move(chart->unit),
                   .stats = chart->stats,
                   .target = std::move(chart->target),
                   .runs = static_cast<std::int64_t>(chart->points.size()),
                   .warnings = countVerdict(chart->points, "warning"),
                   .rejected = countVerdict(chart->points, "rejected"),
                   .points = std::move(chart->points)};
    out.back().rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace

QCMonthDoc LabQC::Month(const Ctx& ctx, std::string_view month, std::int64_t letterheadId, const Staff& by) const {
  const auto now = clock_->now();
  const auto span = qcMonth(month, now);
  QCMonthDoc doc;
  doc.month = span.month;
  // "1 March 2026" less its day.
  doc.label = longDate(span.from).substr(2);
  doc.printedBy = by.name;
  doc.printedAt = RFC3339(now);
  // First, so that a clinic without a letterhead is told so before the month is read.
  auto paper = paperFor(ctx, *db_, letterheadId, "reports");
  doc.letterhead = std::move(paper.letterhead);
  doc.creditLine = std::move(paper.creditLine);

  std::vector<std::pair<std::int64_t, std::string>> pairs;
  {
    auto rows = db_->Query(ctx,
                           "SELECT DISTINCT r.control_id, UPPER(v.code) FROM qc_values v JOIN qc_runs r "
                           "ON r.id = v.run_id WHERE r.control_id IS NOT NULL AND r.received_at >= ? "
                           "AND r.received_at < ? ORDER BY 1, 2",
                           span.from, span.to);
    while (rows.next()) {
      std::pair<std::int64_t, std::string> p;
      rows.scan(p.first, p.second);
      pairs.push_back(std::move(p));
    }
  }
  // Each control is read once: the pairs come by control.
  std::vector<QCChart> charts;
  charts.reserve(pairs.size());
  std::optional<QCControl> last;
  for (const auto& [controlId, code] : pairs) {
    if (!last || last->id != controlId) last = control(ctx, *db_, controlId);
    charts.push_back(chartOf(ctx, *last, code, span));
  }
  doc.machines = machinesOf(std::move(charts));

  {
    auto rows = db_->Query(
        ctx,
        "SELECT j.opened_at, a.name, c.level, c.name, j.code, v.value, v.z, j.rules, j.actions, j.note, "
        "COALESCE(s.name, ''), j.closed_at, cv.value FROM qc_rejections j JOIN analysers a ON a.id = j.analyser_id "
        "JOIN qc_controls c ON c.id = j.control_id JOIN qc_values v ON v.id = j.value_id "
        "LEFT JOIN qc_values cv ON cv.id = j.closing_value_id LEFT JOIN staff s ON s.id = j.closed_by "
        "WHERE j.opened_at >= ? AND j.opened_at < ? ORDER BY j.opened_at, j.id",
        span.from, span.to);
    while (rows.next()) {
      QCMonthRejection r;
      std::string openedAt, level, name, rules, actions;
      std::optional<std::string> closedAt;
      std::optional<double> z;
      rows.scan(openedAt, r.analyser, level, name, r.code, r.value, z, rules, actions, r.note, r.closedBy, closedAt,
                r.rerun);
      r.at = dayAndClock(openedAt);
      r.control = controlLabel(level, name);
      r.z = z.value_or(0);
      r.rules = commaList(rules);
      r.actions = commaList(actions);
      if (closedAt) r.closedAt = dayAndClock(*closedAt);
      doc.rejections.push_back(std::move(r));
    }
  }

  {
    auto rows = db_->Query(ctx,
                           "SELECT t.changed_at, a.name, c.level, c.name, t.code, t.mean, t.sd, t.runs, "
                           "COALESCE(s.name, '') FROM qc_target_changes t JOIN qc_controls c ON c.id = t.control_id "
                           "JOIN analysers a ON a.id = c.analyser_id LEFT JOIN staff s ON s.id = t.changed_by "
                           "WHERE t.changed_at >= ? AND t.changed_at < ? ORDER BY t.changed_at, t.id",
                           span.from, span.to);
    while (rows.next()) {
      std::string changedAt, analyser, level, name, code;
      double mean = 0, sd = 0;
      std::int64_t runs = 0;
      QCMonthNote n;
      rows.scan(changedAt, analyser, level, name, code, mean, sd, runs, n.by);
      n.at = dayAndClock(changedAt);
      const auto source = runs > 0 ? fmt::format("the lab's own, from {} runs", runs) : std::string("the insert sheet");
      n.what = fmt::format("{} · {} · {}: {} ± {}, {}", analyser, controlLabel(level, name), code, plainDecimal(mean),
                           plainDecimal(sd), source);
      doc.targets.push_back(std::move(n));
    }
  }

  auto rows = db_->Query(ctx,
                         "SELECT o.at, a.name, ar.sample_number, o.code, o.reason, COALESCE(s.name, '') "
                         "FROM qc_overrides o JOIN analyser_runs ar ON ar.id = o.run_id "
                         "JOIN analysers a ON a.id = ar.analyser_id LEFT JOIN staff s ON s.id = o.by_staff "
                         "WHERE o.at >= ? AND o.at < ? ORDER BY o.at, o.id",
                         span.from, span.to);
  while (rows.next()) {
    std::string at, analyser, sample, code, reason;
    QCMonthNote n;
    rows.scan(at, analyser, sample, code, reason, n.by);
    n.at = dayAndClock(at);
    n.what = fmt::format("{} · {} · {}: {}", analyser, sample, code, reason);
    doc.released.push_back(std::move(n));
  }
  return doc;
}

}  // namespace sv::service
