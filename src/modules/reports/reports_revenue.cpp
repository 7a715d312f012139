// The revenue table of the shelf: the analytics' figures of the period as sections of rows.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "modules/reports/analytics.hpp"
#include "modules/reports/reports.hpp"

namespace sv::service {

using namespace cell;

namespace {

// The modes the desk takes, in the order the owner reads them; any other follows alphabetically.
constexpr std::array<std::string_view, 5> kKnownModes{"cash", "upi", "card", "account", "deposit"};

// Rounded to the nearest whole number, an exact half to the even one, as printf does.
std::string wholePercent(double percent) { return fmt::format("{:.0f}%", percent); }

// Nothing collected, or a negative sum, gives an empty cell and avoids dividing by zero. The casts
// keep the fraction that integer division would lose: 125 of 1000 is 12.5, printed as "12%".
std::string shareOf(Paise amount, Paise collected) {
  if (collected <= Paise()) return "";
  return wholePercent(static_cast<double>(amount.value()) / static_cast<double>(collected.value()) * 100);
}

// Money drawn from a deposit was paid in earlier, so it gets its own wording where modeLabel would
// say just "Deposit".
std::string revenueModeLabel(std::string_view mode) {
  return mode == "deposit" ? "Set from deposits" : modeLabel(mode);
}

}  // namespace

// All figures come from one analytics call; this method only lays them out as sections. It fills
// neither links nor keys, so View leaves both unset. Without an analytics source the request is
// refused with 501 before the pointer is used.
service::Table Reports::revenueTable(const Ctx& ctx, const ReportScope& scope) const {
  if (!sources_.analytics) throw refuse(ErrReportNotBuilt, 501);
  const auto rev = sources_.analytics->Revenue(ctx, scope.period);
  service::Table t{
      .key = "revenue",
      .title = "Revenue",
      .holds = "Collected by source, mode, doctor and till; discounts, refunds; what stays were charged",
      .columns = {{"Section", 0.16, "L"}, {"What", 0.44, "L"}, {"Count", 0.12, "R"}, {"Amount", 0.16, "R"},
                  {"Share", 0.12, "R"}},
      .empty = "Nothing was collected in this period.",
      .signatures = {"Prepared by", "Signature of the owner"},
  };
  const Paise collected = rev.collectedPaise;
  for (const auto& s : rev.sources)
    t.rows.push_back({"By source", s.label, "", rupeeFigure(s.amountPaise), wholePercent(s.percent)});

  // A mode whose amount is zero gets no row. The share is measured against the whole collected
  // sum, as it is for the doctors.
  auto modeRow = [&](const std::string& mode, Paise amount) {
    if (amount.value() == 0) return;
    t.rows.push_back({"By mode", revenueModeLabel(mode), "", rupeeFigure(amount), shareOf(amount, collected)});
  };
  // Two passes set the order: known modes in their fixed order, then those the array does not
  // list. The second pass skips what the first handled, so no mode appears twice.
  for (auto mode : kKnownModes)
    if (auto it = rev.byMode.find(std::string(mode)); it != rev.byMode.end()) modeRow(it->first, it->second);
  for (const auto& [mode, amount] : rev.byMode)  // a std::map, so already alphabetical
    if (std::find(kKnownModes.begin(), kKnownModes.end(), mode) == kKnownModes.end()) modeRow(mode, amount);

  for (const auto& d : rev.byDoctor)
    t.rows.push_back({"By doctor", d.name, counted(static_cast<std::size_t>(d.count), "patient", "patients"),
                      rupeeFigure(d.amountPaise), shareOf(d.amountPaise, collected)});
  for (const auto& till : rev.byTill)
    t.rows.push_back({"By till", till.name, counted(static_cast<std::size_t>(till.count), "payment", "payments"),
                      rupeeFigure(till.amountPaise), ""});
  // The amount here is the margin, with the cost given in the text; the revenue only decides
  // whether the row appears.
  if (rev.pharmacyRevenuePaise > Paise())
    t.rows.push_back({"Pharmacy",
                      fmt::format("Margin over the cost of what was sold ({})", rev.pharmacyCostPaise.Display()), "",
                      rupeeFigure(rev.pharmacyMarginPaise), ""});

  // The total is the collected figure itself, not the sum of the Amount column. The sections split
  // the same money in several ways, so adding them up would count it more than once.
  t.totals = {"", "Collected", counted(static_cast<std::size_t>(rev.patients), "patient", "patients"),
              rupeeFigure(collected), ""};
  t.stats = {{"Collected", collected.Display()},
             {"Kept, after refunds", rev.keptPaise.Display()},
             {"Stays charged", rev.staysChargedPaise.Display()},
             {"Owed now", rev.outstandingPaise.Display()}};
  t.summary = fmt::format(
      "Collected {} \u00b7 discounts {} \u00b7 refunded {} \u00b7 kept {} \u00b7 stays charged {} \u00b7 owed now {}",
      collected.Display(), rev.discountsPaise.Display(), rev.refundedPaise.Display(), rev.keptPaise.Display(),
      rev.staysChargedPaise.Display(), rev.outstandingPaise.Display());
  // The explanation is added only when there are doctor rows for it to explain.
  if (!rev.byDoctor.empty()) t.summary += " \u00b7 a doctor's line is their visits' bills, with what they ordered";
  t.figure = collected.Display();
  return t;
}

}  // namespace sv::service
