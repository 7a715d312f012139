// The payment gate's exemptions for the owner's audit page.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "modules/records/queries.hpp"
#include "modules/records/reads.hpp"
#include "store/db.hpp"

namespace sv::service {

// Joins the single exemptions and the stays' lines into one list, newest first, cut to the limit,
// then fills the page's lines and the total owed in the same pass.
service::Exemptions Reads::GateExemptions(const Ctx& ctx) const {
  constexpr std::size_t Most = 200;
  auto rows = db_->All(ctx, q::audit_gate_exemptions);
  auto stays = db_->All(ctx, q::audit_stay_exemptions);
  for (auto& r : stays) r.item = fmt::format("{} {} in the stay", r.count, r.count == 1 ? "order" : "orders");
  rows.insert(rows.end(), std::make_move_iterator(stays.begin()), std::make_move_iterator(stays.end()));
  // Stored times sort as text; the gate's own lines stay ahead of a stay's at the same time.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.at > b.at; });
  // The cut comes after the merge and sort, so it drops the oldest of both kinds together, and the
  // total below covers only the lines kept.
  if (rows.size() > Most) rows.resize(Most);
  service::Exemptions out;
  std::map<std::int64_t, Paise> owed;
  for (auto& r : rows) {
    // Assigned by visit, not added, so a visit with several lines counts once: two lines each
    // billed 500 and paid 200 owe 300, not 600. An overpaid visit counts as zero and does not
    // lower what others owe.
    owed[r.visitId] = std::max(Paise{}, r.billedPaise - r.paidPaise);
    Exemption e{.when = ParseSQLTime(r.at).value_or(Time{}),
                .reason = std::move(r.reason),
                .by = std::move(r.authoriser),
                .patient = std::move(r.patient),
                .billedPaise = r.billedPaise,
                .paidPaise = r.paidPaise};
    e.note = std::move(r.note);
    e.token = std::move(r.token);
    e.item = std::move(r.item);
    out.exemptions.push_back(std::move(e));
  }
  for (const auto& [visit, p] : owed) out.outstandingPaise = out.outstandingPaise + p;
  return out;
}

}  // namespace sv::service
