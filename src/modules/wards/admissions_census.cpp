// The midnight census: how many patients were in a bed as each local day began, written by
// housekeeping and caught up from the stays for the nights the server was off; and the ward
// board's last night and today.
#include "core/error.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/queries.hpp"
#include "modules/wards/rows.hpp"
#include "store/db.hpp"

namespace sv::service {

std::int64_t Admissions::inBedsAt(const Ctx& ctx, Time at) const {
  return db_->Value<std::int64_t>(ctx, q::census_in_beds, at, at);
}

std::int64_t Admissions::openBeds(const Ctx& ctx) const { return db_->Value<std::int64_t>(ctx, q::census_open_beds); }

void Admissions::RecordCensus(const Ctx& ctx) const {
  const auto last = db_->Maybe<std::string>(ctx, q::census_last_day);
  const auto first = db_->Maybe<std::string>(ctx, q::census_first_admission);
  if (!first) return;
  Time night;
  if (last) {
    const auto day = startOfDay(*last);
    if (!day) throw errorf("the last midnight count's day \"{}\" does not read", *last);
    night = addDate(*day, 0, 0, 1);
  } else {
    const auto at = ParseSQLTime(*first);
    if (!at) return;
    night = addDate(midnight(*at), 0, 0, 1);
  }
  const auto today = midnight(clock_->now());
  if (night > today) return;
  // Counted once: nights caught up in this run carry today's beds, not those of their own day.
  const auto beds = openBeds(ctx);
  for (; night <= today; night = addDate(night, 0, 0, 1)) {
    const auto inBeds = inBedsAt(ctx, night);
    try {
      db_->Exec(ctx, q::census_insert, localDay(night), inBeds, beds);
    } catch (const std::exception& e) {
      throw wrap(e, "writing the midnight count");
    }
  }
}

Census Admissions::lastNight(const Ctx& ctx) const {
  const auto m = midnight(clock_->now());
  const auto day = localDay(m);
  if (auto row = db_->Maybe(ctx, q::census_of_day, day)) return *row;
  return {.day = day, .inBeds = inBedsAt(ctx, m), .beds = openBeds(ctx)};
}

Today Admissions::today(const Ctx& ctx) const {
  const auto m = midnight(clock_->now());
  return {.cameIn = db_->All<std::string>(ctx, q::today_came_in, m),
          .goingHome = db_->All<std::string>(ctx, q::today_going_home),
          .left = db_->All<std::string>(ctx, q::today_left, m)};
}

}  // namespace sv::service
