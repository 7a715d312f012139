#include "modules/reports/analytics.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>

#include "core/ctx.hpp"
#include "domain/tables.hpp"
#include "modules/reports/queries.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// A patient counts as back when the next visit is at most this many calendar days after the first.
constexpr std::chrono::days kCameBackWithin{90};

bool cameBackInTime(const std::string& first, const std::string& next) {
  auto a = startOfDay(first), b = startOfDay(next);
  return a && b && std::chrono::round<std::chrono::days>(*b - *a) <= kCameBackWithin;
}

}  // namespace

Analytics::Analytics(store::DB& db) : db_(&db) {}

ReferralReport Analytics::Referrals(const Ctx& ctx, Time from, Time to) const {
  ReferralReport out;
  std::map<std::tuple<std::string, std::string, std::string>, std::size_t> met;
  for (const auto& p : db_->All(ctx, q::report_new_patients_by_source, localDay(from), localDay(to))) {
    auto [it, added] = met.try_emplace({p.cameThrough, p.referrer, p.place}, out.sources.size());
    if (added) {
      const auto& labels = tables().cameThroughLabels;
      auto label = labels.find(p.cameThrough);
      out.sources.push_back({.kind = p.cameThrough,
                             .label = !p.referrer.empty()    ? p.referrer
                                      : label != labels.end() ? label->second
                                                              : p.cameThrough,
                             .place = p.place});
    }
    auto& source = out.sources[it->second];
    ++source.new_;
    ++out.new_;
    source.visits += p.visits;
    if (!p.nextDay.empty() && cameBackInTime(p.firstDay, p.nextDay)) ++source.cameBack;
  }
  std::stable_sort(out.sources.begin(), out.sources.end(),
                   [](const ReferralSource& a, const ReferralSource& b) { return a.new_ > b.new_; });
  out.internal = db_->All(ctx, q::report_internal_referrals, from, to);
  return out;
}

}  // namespace sv::service
