// The pharmacy's two shelf tables: what left the shelf by medicine, and what is on it by batch.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "modules/pharmacy/pharmacy.hpp"
#include "modules/reports/analytics.hpp"
#include "modules/reports/queries.hpp"
#include "modules/reports/reports.hpp"
#include "store/db.hpp"

namespace sv::service {

using namespace cell;

namespace {

// One medicine's units, split by the way they left the shelf, with value and cost summed over all
// of its groups. Returned is kept apart from the other three and subtracted when the row is made.
struct SoldLine {
  std::string name;
  std::int64_t counter = 0, rx = 0, ward = 0, returned = 0;
  Paise value, cost;
};

// Zero becomes a blank cell, so that the columns with real movement stand out.
std::string unitsOrEmpty(std::int64_t n) { return n == 0 ? "" : std::to_string(n); }

// Only exactly 1 takes the singular, so zero reads "0 batches".
std::string countOf(std::int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

service::Table Reports::pharmacyTable(const Ctx& ctx, const Period& p) const {
  service::Table t{
      .key = "pharmacy",
      .title = "Pharmacy",
      .holds = "Sales and margin; stock sold by medicine \u2014 units and value \u2014 counter, prescriptions and "
               "ward issues apart",
      .columns = {{"Sl", 0.03, "R"},
                  {"Medicine", 0.25, "L"},
                  {"Counter", 0.075, "R"},
                  {"Prescriptions", 0.09, "R"},
                  {"Ward", 0.065, "R"},
                  {"Returned", 0.075, "R"},
                  {"Units sold", 0.08, "R"},
                  {"Value at MRP", 0.105, "R"},
                  {"Cost", 0.105, "R"},
                  {"Margin", 0.125, "R"}},
      .empty = "Nothing left the shelf in this period.",
      .signatures = {"Pharmacist"},
  };
  const auto [from, to] = Args(p);
  std::vector<SoldGroup> groups;
  try {
    groups = db_->All(ctx, q::report_stock_sold, from, to);
  } catch (const std::exception& e) {
    throw wrap(e, "reading stock sold");
  }

  std::vector<SoldLine> lines;
  std::unordered_map<std::string, std::size_t> byName;
  for (auto& g : groups) {
    // The map holds an index and not a pointer, because lines may reallocate as it grows. For a
    // new name the index is the current size, which is the slot the next push fills. The map has
    // copied the name as its key by then, so the group's own string can be moved into the line.
    auto [at, fresh] = byName.try_emplace(g.name, lines.size());
    if (fresh) lines.push_back({.name = std::move(g.name)});
    auto& l = lines[at->second];
    l.value = l.value + g.valuePaise;
    l.cost = l.cost + g.costPaise;
    // The reason is tested before the channel, so a ward return lands in Returned and not in Ward.
    // Subtracting turns a negative group into a positive count: -3 units show as 3 returned. A
    // channel other than "ward" or "rx" counts as the counter.
    if (g.reason == "return")
      l.returned -= g.units;
    else if (g.channel == "ward")
      l.ward += g.units;
    else if (g.channel == "rx")
      l.rx += g.units;
    else
      l.counter += g.units;
  }
  // Highest value first, then by name. Names are unique after the merge above, so no two lines tie
  // and the order is fixed.
  std::sort(lines.begin(), lines.end(), [](const SoldLine& a, const SoldLine& b) {
    if (a.value != b.value) return a.value > b.value;
    return a.name < b.name;
  });

  // The money figures come from the revenue calculation, not from these rows: the stats, summary
  // and figure show what was collected, while the table's totals value the stock that moved.
  const auto revenue = Analytics(*db_).Revenue(ctx, p);

  std::int64_t units = 0;
  Paise value, cost;
  t.rows.reserve(lines.size());
  for (auto& l : lines) {
    // Returns are taken off the three channels: 10 at the counter, 2 on prescription and 3
    // returned make 9 sold.
    const auto sold = l.counter + l.rx + l.ward - l.returned;
    units += sold;
    value = value + l.value;
    cost = cost + l.cost;
    t.rows.push_back({std::to_string(t.rows.size() + 1), std::move(l.name), unitsOrEmpty(l.counter),
                      unitsOrEmpty(l.rx), unitsOrEmpty(l.ward), unitsOrEmpty(l.returned), std::to_string(sold),
                      rupeeFigure(l.value), rupeeFigure(l.cost), signedFigure(l.value - l.cost)});
  }
  t.totals = {"", "Total", "", "", "", "", std::to_string(units), rupeeFigure(value), rupeeFigure(cost),
              signedFigure(value - cost)};
  t.stats = {{"Collected", revenue.pharmacyRevenuePaise.Display()},
             {"Margin", revenue.pharmacyMarginPaise.Display()},
             {"Units sold", std::to_string(units)},
             {"Sold at MRP", value.Display()}};
  t.summary = fmt::format(
      "Collected {} \u00b7 cost of it {} \u00b7 margin {}, as Revenue counts it \u00b7 the table is what left the "
      "shelf, at MRP",
      revenue.pharmacyRevenuePaise.Display(), revenue.pharmacyCostPaise.Display(),
      revenue.pharmacyMarginPaise.Display());
  t.figure = revenue.pharmacyRevenuePaise.Display();
  return t;
}

// Needs the batches of a medicine to be next to each other; a medicine split into two runs would
// be judged and counted twice. Each run is read twice, since whether a medicine is low, or has
// moved at all, is known only after its last batch. Rows are appended to t, while its totals and
// stats are replaced.
ShelfTally shelfRows(const std::vector<ShelfBatchRow>& batches, const std::pair<std::string, std::string>& window,
                     service::Table& t) {
  const auto& [thisMonth, threeOn] = window;
  ShelfTally tally;
  // The batches come by medicine: each medicine's run is summed, then its rows decided.
  for (std::size_t first = 0; first < batches.size();) {
    const auto medicine = batches[first].medicine;
    std::size_t end = first;
    std::int64_t stock = 0;
    bool moved = false;
    // The first batch always matches its own medicine, so end moves past first and the outer loop
    // makes progress.
    for (; end < batches.size() && batches[end].medicine == medicine; ++end) {
      const auto& b = batches[end];
      stock += b.qty;
      moved = moved || b.qty != 0 || b.received != 0 || b.sold != 0 || b.other != 0;
    }
    // Low is judged on the medicine's whole stock, and reaching the reorder level is enough:
    // batches of 6 and 4 with a reorder level of 10 are low, though neither batch alone decides
    // it.
    const bool low = stock <= batches[first].reorder;
    bool lowCounted = false;
    for (std::size_t i = first; i < end; ++i) {
      const auto& b = batches[i];
      // A batch with no stock and no movement is dropped if another batch of the medicine has
      // either. With three batches of which one sold 5, only that one is shown; if all three are
      // idle, the last stands for the medicine, provided zero stock is not above the reorder
      // level.
      const bool any = b.qty != 0 || b.received != 0 || b.sold != 0 || b.other != 0;
      // An out-of-stock medicine with no movement shows once, on its last batch.
      if (!any && (moved || i + 1 != end || batches[first].reorder < stock)) continue;
      std::string note;
      // Months are compared as text, which works because "YYYY-MM" sorts by date. With a window of
      // 2025-03 to 2025-06, a batch of 2025-02 is expired and those from 2025-03 up to and
      // including 2025-06 are expiring. An empty batch gets neither note.
      if (b.qty > 0 && b.expiry < thisMonth)
        note = "Expired";
      else if (b.qty > 0 && b.expiry <= threeOn)
        note = "Expiring";
      if (!note.empty()) ++tally.expiring;
      if (low) {
        note = note.empty() ? "Low" : note + " \u00b7 Low";
        // Each shown batch of a low medicine carries the note, but the medicine is counted once,
        // at its first row.
        if (!lowCounted) ++tally.low;
        lowCounted = true;
      }
      // Each batch is valued at its own prices: 10 units at 250 paise come to 2500. Expired stock
      // still on the shelf is included in both sums.
      const Paise atCost(b.qty * b.cost.value()), atMRP(b.qty * b.mrp.value());
      tally.atCost = tally.atCost + atCost;
      tally.atMRP = tally.atMRP + atMRP;
      t.rows.push_back({std::to_string(t.rows.size() + 1), b.name, b.number, b.expiry, unitsOrEmpty(b.received),
                        unitsOrEmpty(b.sold), signedUnits(b.other), std::to_string(b.qty), rupeeFigure(atCost),
                        rupeeFigure(atMRP), std::move(note)});
    }
    first = end;
  }
  t.totals = {"", "Total", "", "", "", "", "", "", rupeeFigure(tally.atCost), rupeeFigure(tally.atMRP), ""};
  t.stats = {{"At cost", tally.atCost.Display()},
             {"At MRP", tally.atMRP.Display()},
             {"Medicines low", std::to_string(tally.low)},
             {"Expired or expiring", std::to_string(tally.expiring)}};
  return tally;
}

service::Table Reports::stockTable(const Ctx& ctx, const Period& p) const {
  service::Table t{
      .key = "stock",
      .title = "Stock",
      .holds = "On the shelf at the day's end, by batch; low and expiring; what came in and went out in the period",
      .columns = {{"Sl", 0.03, "R"},
                  {"Medicine", 0.22, "L"},
                  {"Batch", 0.09, "L"},
                  {"Expiry", 0.06, "L"},
                  {"In", 0.06, "R"},
                  {"Sold", 0.06, "R"},
                  {"Other", 0.08, "R"},
                  {"On shelf", 0.07, "R"},
                  {"Value at cost", 0.09, "R"},
                  {"Value at MRP", 0.09, "R"},
                  {"Note", 0.15, "L"}},
      .empty = "The shelf is empty.",
      .signatures = {"Counted by", "Pharmacist"},
  };
  const auto [from, to] = Args(p);
  std::vector<ShelfBatchRow> batches;
  try {
    // The arguments are bound by position: the period's end comes first, then three from and to
    // pairs. Any change to the query's placeholders must be matched here.
    batches = db_->All(ctx, q::report_shelf, to, from, to, from, to, from, to);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the shelf");
  }
  // The moment the shelf is described at: now for a period still running, otherwise its last
  // second. For 14 March that is 23:59:59, since the exclusive end itself would print as 15 March.
  // The expiry window uses the same moment, so a past report judges expiry as of its own day.
  const Time dayEnd = std::min(clock_->now(), p.to - std::chrono::seconds(1));
  const auto tally = shelfRows(batches, expiryWindow(dayEnd), t);
  t.summary = fmt::format(
      "On the shelf at {} {}, {}: {} at cost, {} at MRP \u00b7 {} low \u00b7 {} expired or expiring within three "
      "months \u00b7 Other is returns and corrections",
      dayMonth(dayEnd), localParts(dayEnd).year, clock12(dayEnd), tally.atCost.Display(), tally.atMRP.Display(),
      countOf(tally.low, "medicine", "medicines"), countOf(tally.expiring, "batch", "batches"));
  t.figure = tally.atCost.Display();
  return t;
}

}  // namespace sv::service
