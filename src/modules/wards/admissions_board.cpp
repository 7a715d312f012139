// The ward board: every open ward's beds in the state the records give them, who waits for a
// bed, today's comings and goings and last night's count. A handful of whole-house reads joined
// here by bed and by stay, so the board costs the same few statements however large the house.
#include "modules/wards/admissions.hpp"
#include "modules/wards/inpatient.hpp"
#include "modules/wards/queries.hpp"
#include "modules/wards/rows.hpp"
#include "modules/wards/wards.hpp"
#include "store/db.hpp"

namespace sv::service {

// Keyed by bed, with the id and label left for Map to fill in. Should two rows name the same bed,
// emplace keeps the first.
std::map<std::int64_t, MapBed> Admissions::occupied(const Ctx& ctx) const {
  const auto now = clock_->now();
  std::vector<OccupiedRow> rows;
  try {
    rows = db_->All(ctx, q::board_occupied);
  } catch (const std::exception& e) {
    throw wrap(e, "reading who is in a bed");
  }
  std::map<std::int64_t, MapBed> out;
  for (auto& r : rows) {
    MapBed b{.state = "in_use"};
    b.admissionId = r.id;
    b.number = std::move(r.number);
    b.patientId = r.patientId;
    b.patient = std::move(r.patient);
    b.consultantId = r.consultantId;
    b.consultant = std::move(r.consultant);
    // An admission time that does not read leaves both the day and the new-today mark unset. Day 1
    // is the day of admission.
    if (const auto admitted = ParseSQLTime(r.admittedAt)) {
      b.day = dayOfStay(*admitted, now);
      if (*b.day == 1) b.newToday = true;
    }
    if (r.isMlc) b.isMlc = true;
    if (r.fitAt) b.fitToGo = true;
    out.emplace(r.bedId, std::move(b));
  }
  return out;
}

WardView Admissions::Map(const Ctx& ctx) const {
  WardView v;
  const auto wards = n_.wards->List(ctx);
  auto stays = occupied(ctx);
  v.waiting = requests(ctx);
  // Holds pointers into v.waiting, so that list must not grow or be reordered until the wards
  // below are built.
  std::map<std::int64_t, const BedRequest*> held;
  for (const auto& r : v.waiting)
    if (r.heldBedId) held[*r.heldBedId] = &r;  // a later request for the bed replaces an earlier one
  std::map<std::int64_t, CycleRow> cleaning;
  for (auto& r : db_->All(ctx, q::housekeeping_cycle)) cleaning.emplace(r.id, std::move(r));
  const auto scores = n_.records->latestScores(ctx);
  v.today = today(ctx);
  v.lastNight = lastNight(ctx);
  const auto day = localDay(clock_->now());
  // Added after today's lists are assigned, since that assignment would wipe them. The first ten
  // characters of plannedFor are its date; an empty one matches no day.
  for (const auto& r : v.waiting)
    if (r.plannedFor.substr(0, 10) == day) v.today.held.push_back(r.patientName);

  for (const auto& w : wards) {
    MapWard mw{.id = w.id,
               .name = w.name,
               .kind = w.kind,
               .bedsFor = w.bedsFor,
               .bedRatePaise = w.bedRatePaise,
               .nursingRatePaise = w.nursingRatePaise,
               .depositPaise = w.depositPaise};
    // The order of the branches settles a bed that fits several: a patient in it comes first, then
    // cleaning, then out of use, then held. A bed that is both out of use and held shows as out.
    for (const auto& b : w.beds) {
      MapBed mb{.id = b.id, .label = b.label, .state = "free"};
      if (auto s = stays.find(b.id); s != stays.end()) {
        // The move below replaces the whole entry, so the label is set aside first and then put
        // back with the bed's id.
        auto label = mb.label;
        mb = std::move(s->second);
        mb.id = b.id;
        mb.label = std::move(label);
        if (auto n = scores.find(*mb.admissionId); n != scores.end()) mb.news2 = n->second;
      } else if (auto c = cleaning.find(b.id); c != cleaning.end() && !c->second.cleaningSince.empty()) {
        mb.state = "cleaning";
        const auto since = RFC3339FromSQL(c->second.cleaningSince);
        // A stored time that cannot be converted is shown as it stands rather than left blank.
        mb.cleaningSince = since.empty() ? c->second.cleaningSince : since;
        if (c->second.startedAt) mb.cleaningBy = c->second.byName.empty() ? "someone" : c->second.byName;
      } else if (b.outOfUse) {
        mb.state = "out";
        mb.outReason = b.outReason;
        mb.outUntil = b.outUntil;
      } else if (auto h = held.find(b.id); h != held.end()) {
        mb.state = "held";
        mb.requestId = h->second->id;
        mb.heldFor = h->second->patientName;
        mb.heldFrom = h->second->plannedFor;
      }
      // Held beds are not counted as free, nor are those being cleaned or out of use.
      if (mb.state == "free") ++mw.free;
      mw.beds.push_back(std::move(mb));
    }
    v.wards.push_back(std::move(mw));
  }
  return v;
}

}  // namespace sv::service
