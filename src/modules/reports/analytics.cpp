#include "modules/reports/analytics.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>

#include "core/ctx.hpp"
#include "domain/tables.hpp"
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
  try {
    auto rows = db_->Query(
        ctx,
        "SELECT p.came_through, COALESCE(r.name, ''), COALESCE(r.place, ''), f.first_day, "
        "COALESCE((SELECT MIN(n.token_date) FROM visits n WHERE n.patient_id = p.id AND n.status <> 'cancelled' "
        "AND n.token_date > f.first_day), ''), "
        "(SELECT COUNT(*) FROM visits c WHERE c.patient_id = p.id AND c.status <> 'cancelled') "
        "FROM (SELECT patient_id, MIN(token_date) AS first_day FROM visits WHERE status <> 'cancelled' "
        "GROUP BY patient_id) f JOIN patients p ON p.id = f.patient_id LEFT JOIN referrers r ON r.id = p.referrer_id "
        "WHERE f.first_day >= ? AND f.first_day < ? ORDER BY p.id",
        localDay(from), localDay(to));
    while (rows.next()) {
      std::string kind, name, place, first, next;
      std::int64_t visits = 0;
      rows.scan(kind, name, place, first, next, visits);
      auto [it, added] = met.try_emplace({kind, name, place}, out.sources.size());
      if (added) {
        const auto& labels = tables().cameThroughLabels;
        auto label = labels.find(kind);
        out.sources.push_back({.kind = kind,
                               .label = !name.empty() ? name : label != labels.end() ? label->second : kind,
                               .place = place});
      }
      auto& source = out.sources[it->second];
      ++source.new_;
      ++out.new_;
      source.visits += visits;
      if (!next.empty() && cameBackInTime(first, next)) ++source.cameBack;
    }
  } catch (const Error& e) {
    throw wrap(e, "reading where patients came from");
  }
  std::stable_sort(out.sources.begin(), out.sources.end(),
                   [](const ReferralSource& a, const ReferralSource& b) { return a.new_ > b.new_; });

  try {
    auto rows = db_->Query(ctx,
                           "SELECT d.name, t.name, t.speciality, COUNT(*) FROM consultations c "
                           "JOIN staff d ON d.id = c.doctor_id JOIN staff t ON t.id = c.refer_to "
                           "WHERE c.created_at >= ? AND c.created_at < ? GROUP BY d.name, t.name, t.speciality "
                           "ORDER BY COUNT(*) DESC, d.name, t.name",
                           from, to);
    while (rows.next()) {
      InternalReferral r;
      std::string speciality;
      rows.scan(r.from, r.to, speciality, r.count);
      if (!speciality.empty()) r.to += " \u00b7 " + speciality;
      out.internal.push_back(std::move(r));
    }
  } catch (const Error& e) {
    throw wrap(e, "reading referrals within the clinic");
  }
  return out;
}

}  // namespace sv::service
