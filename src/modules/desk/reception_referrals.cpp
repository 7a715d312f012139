// How patients came to the clinic: recorded once, at the first registration that asks, against
// a referrer entered once with its town so that the same doctor is not entered four ways.
// Referrals are counted, never paid for.
#include <algorithm>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "modules/desk/queries.hpp"
#include "modules/desk/reception.hpp"
#include "modules/desk/rows.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// Runs of white space as one blank, none at either end.
std::string collapseSpace(std::string_view text) {
  std::string out;
  for (char c : trimSpace(text)) {
    const bool space = AsciiSpace.find(c) != std::string_view::npos;
    if (space && !out.empty() && out.back() == ' ') continue;
    out.push_back(space ? ' ' : c);
  }
  return out;
}

}  // namespace

std::string recordReferral(const Ctx& ctx, store::Tx& tx, std::int64_t patientId, const Referral& r,
                           Time now) {
  static constexpr std::string_view kinds[] = {"", "walk_in", "doctor", "patient", "camp", "online"};
  if (std::find(std::begin(kinds), std::end(kinds), r.cameThrough) == std::end(kinds))
    throw refuse(ErrCameThrough, 400);
  if (r.cameThrough.empty()) return "";

  std::optional<std::int64_t> referrer;
  std::string name;
  if (r.cameThrough == "doctor" || r.cameThrough == "camp" || r.cameThrough == "online") {
    if (r.referrerId != 0) {
      // Only one of the clinic's own referrers of that kind, never a number made up or another kind's.
      auto known = tx.Maybe<std::string>(ctx, q::referrer_name_of_kind, r.referrerId, r.cameThrough);
      if (!known) throw refuse(ErrUnknownReferrer, 400);
      name = std::move(*known);
      referrer = r.referrerId;
    } else {
      name = collapseSpace(r.referrerName);
      const auto place = collapseSpace(r.referrerPlace);
      if (name.empty()) throw refuse(ErrReferrerName, 400);
      // Two desks naming the same new doctor at once make one referrer.
      store::LockCounter(ctx, tx, "referrers");
      if (auto match = tx.Maybe(ctx, q::referrer_matching, r.cameThrough, name, place)) {
        name = std::move(match->name);
        referrer = match->id;
      } else {
        referrer = tx.InsertID(ctx, q::referrer_insert, r.cameThrough, name, place, now);
      }
    }
  }
  tx.Exec(ctx, q::patient_referral_update, r.cameThrough, referrer, trimSpace(r.note), now, patientId);
  return name;
}

std::vector<Referrer> Reception::Referrers(const Ctx& ctx, std::string_view kind, std::string_view text) const {
  const std::string pattern = "%" + std::string(trimSpace(text)) + "%";
  return db_->All(ctx, q::referrers_search, kind, pattern, pattern);
}

}  // namespace sv::service
