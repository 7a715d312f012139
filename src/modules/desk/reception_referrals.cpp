// How patients came to the clinic: recorded once, at the first registration that asks, against
// a referrer entered once with its town so that the same doctor is not entered four ways.
// Referrals are counted, never paid for.
#include <algorithm>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "modules/desk/reception.hpp"
#include "core/wrapped.hpp"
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

std::string recordReferral(const Ctx& ctx, store::DB& db, store::Tx& tx, std::int64_t patientId, const Referral& r,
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
      if (!tx.QueryRow(ctx, "SELECT name FROM referrers WHERE id = ? AND kind = ?", r.referrerId, r.cameThrough)
               .found(name))
        throw refuse(ErrUnknownReferrer, 400);
      referrer = r.referrerId;
    } else {
      name = collapseSpace(r.referrerName);
      const auto place = collapseSpace(r.referrerPlace);
      if (name.empty()) throw refuse(ErrReferrerName, 400);
      // Two desks naming the same new doctor at once make one referrer.
      store::LockCounter(ctx, tx, "referrers");
      std::int64_t id = 0;
      std::string stored;
      if (tx.QueryRow(ctx,
                      "SELECT id, name FROM referrers WHERE kind = ? AND LOWER(name) = LOWER(?) "
                      "AND LOWER(place) = LOWER(?) ORDER BY id LIMIT 1",
                      r.cameThrough, name, place)
              .found(id, stored)) {
        name = std::move(stored);
      } else {
        wrapped("adding the referrer", [&] {
          id = db.InsertID(ctx, &tx, "INSERT INTO referrers (kind, name, place, created_at) VALUES (?, ?, ?, ?)",
                          r.cameThrough, name, place, now);
        });
      }
      referrer = id;
    }
  }
  wrapped("recording how the patient came", [&] {
    tx.Exec(ctx,
            "UPDATE patients SET came_through = ?, referrer_id = ?, referral_note = ?, updated_at = ? WHERE id = ?",
            r.cameThrough, referrer, trimSpace(r.note), now, patientId);
  });
  return name;
}

std::vector<Referrer> Reception::Referrers(const Ctx& ctx, std::string_view kind, std::string_view text) const {
  std::vector<Referrer> out;
  const std::string pattern = "%" + std::string(trimSpace(text)) + "%";
  try {
    auto rows = db_->Query(ctx,
                           "SELECT id, kind, name, place FROM referrers WHERE kind = ? "
                           "AND (LOWER(name) LIKE LOWER(?) OR LOWER(place) LIKE LOWER(?)) ORDER BY name, id LIMIT 20",
                           kind, pattern, pattern);
    while (rows.next()) {
      Referrer r;
      rows.scan(r.id, r.kind, r.name, r.place);
      out.push_back(std::move(r));
    }
  } catch (const Error& e) {
    throw wrap(e, "finding referrers");
  }
  return out;
}

}  // namespace sv::service
