// Housekeeping of beds: a bed a patient left waits to be cleaned, may be started by someone, and
// is marked clean, which frees it and keeps its turnaround for the board.
#include <chrono>
#include <set>

#include "modules/wards/admissions.hpp"
#include "modules/wards/queries.hpp"
#include "modules/wards/rows.hpp"
#include "modules/wards/wards.hpp"
#include "realtime/event.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// Whole minutes from one stored time to a moment, truncated; 0 when the time does not read.
std::int64_t minutesSince(std::string_view stored, Time to) {
  const auto from = ParseSQLTime(stored);
  if (!from) return 0;
  return std::chrono::duration_cast<std::chrono::minutes>(to - *from).count();
}

}  // namespace

void Admissions::StartCleaning(const Ctx& ctx, std::int64_t bedId, const Staff& by) const {
  if (db_->Exec(ctx, q::bed_start_cleaning, clock_->now(), store::orNull(by.id), bedId).rowsAffected == 0)
    throw refuse(ErrNotWaitingClean, 409);
  publish(ctx, realtime::kind::BedCleaning, bedId);
}

void Admissions::MarkClean(const Ctx& ctx, std::int64_t bedId, const Staff& by) const {
  const auto now = clock_->now();
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    const auto bed = tx.Maybe(ctx, q::bed_cleaning, bedId);
    if (!bed) throw Error(ErrNotFound);
    // Cleared only from the wait that was read: of two marks at once the second changes
    // nothing, and keeps no second turnaround.
    if (tx.Exec(ctx, q::bed_cleaned, bedId, bed->cleaningSince).rowsAffected == 0) throw Error(ErrNotFound);
    tx.Exec(ctx, q::bed_cleaning_insert, bedId, bed->cleaningSince, bed->cleaningStartedAt, now, bed->cleaningBy,
            store::orNull(by.id));
  });
  publish(ctx, realtime::kind::BedCleaned, bedId);
}

HousekeepingBoard Admissions::Housekeeping(const Ctx& ctx) const {
  const auto now = clock_->now();
  HousekeepingBoard board;
  auto compete = [&](std::int64_t mins, const std::string& label) {
    if (mins > board.longestMins) {
      board.longestMins = mins;
      board.longest = label;
    }
  };
  const auto wards = n_.wards->List(ctx);
  std::set<std::int64_t> occupied;
  for (auto id : db_->All<std::int64_t>(ctx, q::housekeeping_occupied)) occupied.insert(id);
  std::map<std::int64_t, CycleRow> cycle;
  for (auto& r : db_->All(ctx, q::housekeeping_cycle)) cycle.emplace(r.id, std::move(r));
  for (const auto& w : wards) {
    HousekeepingWard hw{.name = w.name};
    for (const auto& b : w.beds) {
      HousekeepingBed hb{.id = b.id, .label = b.label};
      const auto c = cycle.find(b.id);
      if (occupied.contains(b.id)) {
        hb.state = "occupied";
      } else if (c == cycle.end()) {
        hb.state = b.outOfUse ? "out" : "ready";
        if (b.outOfUse) hb.outReason = b.outReason;
      } else {
        if (c->second.startedAt) {
          hb.state = "being_cleaned";
          hb.since = RFC3339FromSQL(*c->second.startedAt);
          hb.by = c->second.byName;
          ++board.doing;
        } else {
          hb.state = "to_clean";
          hb.since = RFC3339FromSQL(c->second.cleaningSince);
          ++board.toClean;
        }
        compete(minutesSince(c->second.cleaningSince, now), b.label);
      }
      hw.beds.push_back(std::move(hb));
    }
    board.wards.push_back(std::move(hw));
  }
  std::vector<MadeRow> made;
  try {
    made = db_->All(ctx, q::housekeeping_made, startOfToday(*clock_));
  } catch (const std::exception& e) {
    throw wrap(e, "reading the beds made");
  }
  std::int64_t sum = 0;
  for (const auto& m : made) {
    ++board.made;
    if (!m.byName.empty()) ++board.byPerson[m.byName];
    const auto ready = ParseSQLTime(m.readyAt);
    const auto mins = ready ? minutesSince(m.leftAt, *ready) : 0;
    sum += mins;
    compete(mins, m.label);
  }
  if (board.made > 0) board.averageMins = sum / board.made;
  return board;
}

}  // namespace sv::service
