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
#include "modules/lab/lab_rows.hpp"
#include "modules/lab/queries.hpp"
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

  const auto pairs = db_->All(ctx, q::qc_month_pairs, span.from, span.to);
  // Each control is read once: the pairs come by control.
  std::vector<QCChart> charts;
  charts.reserve(pairs.size());
  std::optional<QCControl> last;
  for (const auto& [controlId, code] : pairs) {
    if (!last || last->id != controlId) last = control(ctx, *db_, controlId);
    charts.push_back(chartOf(ctx, *last, code, span));
  }
  doc.machines = machinesOf(std::move(charts));

  for (auto& j : db_->All(ctx, q::qc_month_rejections, span.from, span.to))
    doc.rejections.push_back({.at = dayAndClock(j.openedAt),
                              .analyser = std::move(j.analyser),
                              .control = controlLabel(j.level, j.name),
                              .code = std::move(j.code),
                              .value = j.value,
                              .z = j.z.value_or(0),
                              .rules = commaList(j.rules),
                              .actions = commaList(j.actions),
                              .note = std::move(j.note),
                              .closedBy = std::move(j.closedBy),
                              .closedAt = j.closedAt ? dayAndClock(*j.closedAt) : std::string(),
                              .rerun = j.rerun});

  for (auto& t : db_->All(ctx, q::qc_month_target_changes, span.from, span.to)) {
    const auto source =
        t.runs > 0 ? fmt::format("the lab's own, from {} runs", t.runs) : std::string("the insert sheet");
    doc.targets.push_back({.at = dayAndClock(t.changedAt),
                           .what = fmt::format("{} · {} · {}: {} ± {}, {}", t.analyser, controlLabel(t.level, t.name),
                                               t.code, plainDecimal(t.mean), plainDecimal(t.sd), source),
                           .by = std::move(t.byName)});
  }

  for (auto& o : db_->All(ctx, q::qc_month_overrides, span.from, span.to))
    doc.released.push_back({.at = dayAndClock(o.at),
                            .what = fmt::format("{} · {} · {}: {}", o.analyser, o.sample, o.code, o.reason),
                            .by = std::move(o.byName)});
  return doc;
}

}  // namespace sv::service
