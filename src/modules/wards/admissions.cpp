/*
 * Answers questions about stays and beds, and writes the stay's log. Most methods take the
 * store::On to work on, so a caller can run them inside its own transaction and see its own
 * changes. Lookups that find nothing mostly return an empty value, while the checks that guard an
 * action throw. Money questions are passed on to the neighbour given at construction, and changes
 * are announced through the hub when there is one.
 */
#include "modules/wards/admissions.hpp"

#include <chrono>

#include "core/none.hpp"
#include "modules/wards/inpatient.hpp"
#include "modules/wards/queries.hpp"
#include "modules/wards/rows.hpp"
#include "modules/wards/stay_money.hpp"
#include "modules/wards/wards.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"

namespace sv::service {

std::optional<Time> localMinute(std::string_view text) {
  // Takes exactly the form "2026-01-14 19:30". The length is tested first, so the fixed positions
  // read below lie within the text.
  if (text.size() != 16 || text[10] != ' ' || text[13] != ':') return std::nullopt;
  for (std::size_t i : {11u, 12u, 14u, 15u})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  const auto day = startOfDay(text.substr(0, 10));
  const int h = (text[11] - '0') * 10 + (text[12] - '0');
  const int m = (text[14] - '0') * 10 + (text[15] - '0');
  // The date is judged by startOfDay and the clock here, so 24:00 and 12:60 are refused.
  if (!day || h > 23 || m > 59) return std::nullopt;
  // The clinic's clock hour on that day, whatever the zone's offset.
  return *day + std::chrono::hours(h) + std::chrono::minutes(m);
}

std::int64_t dayOfStay(Time admittedAt, Time at) {
  // Counts calendar days, not hours lain: admitted at 11 PM, the patient is on day 2 at 1 AM, as
  // the two midnights are 24 hours apart. The day of admission is day 1.
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(midnight(at) - midnight(admittedAt)).count();
  return hours / 24 + 1;
}

void stayEvent(const Ctx& ctx, store::On tx, std::int64_t stayId, std::int64_t staffId, std::string_view kind,
               std::string_view text) {
  tx.Exec(ctx, q::stay_event_insert, stayId, store::orNull(staffId), kind, text);
}

Admissions::Admissions(store::DB& db, AdmissionsNeighbours n, const Clock& clock) : db_(&db), n_(n), clock_(&clock) {}

void Admissions::clinician(const Ctx& ctx, store::On on, std::int64_t staffId) const {
  if (on.Value<std::int64_t>(ctx, q::stay_clinician_count, staffId) == 0) throw refuse(ErrNotClinician, 400);
}

void Admissions::ours(const Ctx& ctx, store::On on, std::int64_t patientId, std::int64_t visitId,
                      std::int64_t wardId) const {
  // The patient is always checked, while 0 for the visit or the ward skips that test. A visit must
  // belong to this very patient. Each failure gives the same error, so the caller cannot tell
  // which id was wrong.
  if (on.Value<std::int64_t>(ctx, q::stay_patient_count, patientId) == 0 ||
      (visitId != 0 && on.Value<std::int64_t>(ctx, q::stay_visit_of_patient_count, visitId, patientId) == 0) ||
      (wardId != 0 && on.Value<std::int64_t>(ctx, q::stay_open_ward_count, wardId) == 0))
    throw Error(ErrNotFound);
}

std::int64_t Admissions::openStay(const Ctx& ctx, store::On on, std::int64_t patientId) const {
  auto s = on.Maybe(ctx, q::stay_open_of_patient, patientId);
  // Here 0 stands for no open stay; open() runs the same query but also gives the visit.
  return s ? s->admissionId : 0;
}

BedState Admissions::bedState(const Ctx& ctx, store::On on, std::int64_t bedId) const {
  const auto facts = on.Maybe(ctx, q::stay_bed_facts, bedId);
  if (!facts) throw Error(ErrNotFound);
  // The order of these tests decides when several hold: an occupied bed in a closed ward is "out",
  // but an occupied bed marked out of use in an open ward is "in_use".
  if (facts->wardClosed) return {"out"};
  if (facts->occupied) return {"in_use"};
  if (facts->cleaning) return {"cleaning"};
  if (outOfUse(facts->outReason, facts->outUntil, localDay(clock_->now()))) return {"out"};
  // A hold that cannot be read counts as none: the bed is then offered and admission's own
  // index on open stays still keeps one patient to it.
  auto holder = orNone(ctx, log_, "reading whether a request holds the bed", {AnyFault},
                       [&] { return on.Maybe<std::int64_t>(ctx, q::stay_bed_holder, bedId); });
  // Two layers are tested: the outer is empty when the reading failed, the inner when no request
  // holds the bed. Only with both filled is there an id to give.
  if (holder && *holder) return {"held", **holder};
  return {"free"};
}

void Admissions::eventAt(const Ctx& ctx, store::On tx, std::int64_t stayId, std::int64_t staffId, std::optional<Time> at,
                         std::string_view kind, std::string_view text) const {
  // With no time given the event goes through the ordinary insert, which is passed none. The
  // service:: prefix is needed because the method of the same name hides the free function.
  if (!at) return service::stayEvent(ctx, tx, stayId, staffId, kind, text);
  tx.Exec(ctx, q::stay_event_insert_at, stayId, *at, store::orNull(staffId), kind, text);
}

void Admissions::publish(const Ctx& ctx, const char* kind, std::int64_t id) const {
  // The hub is optional, and without it nothing is announced.
  if (n_.hub)
    n_.hub->Publish(ctx, {.topic = realtime::topic::Ward, .kind = kind, .payload = realtime::payload::Id{id}});
}

Paise Admissions::held(const Ctx& ctx, store::On on, std::int64_t stayId, std::int64_t requestId) const {
  // Unlike the hub, the money neighbour is used without a test, so it must be set before this or
  // stayOwed is called.
  return n_.money->held(ctx, on, stayId, requestId);
}

Paise Admissions::stayOwed(const Ctx& ctx, store::On on, std::int64_t stayId) const {
  return n_.money->stayOwed(ctx, on, stayId);
}

std::optional<service::Stay> Admissions::open(const Ctx& ctx, store::On on, std::int64_t patientId) const {
  auto s = on.Maybe(ctx, q::stay_open_of_patient, patientId);
  if (!s) return std::nullopt;
  return service::Stay{s->admissionId, s->visitId};
}

std::optional<std::int64_t> Admissions::admissionOf(const Ctx& ctx, store::On on, std::int64_t visitId) const {
  return on.Maybe<std::int64_t>(ctx, q::stay_of_visit, visitId);
}

std::optional<std::int64_t> Admissions::openOfVisit(const Ctx& ctx, store::On on, std::int64_t visitId) const {
  return on.Maybe<std::int64_t>(ctx, q::stay_open_of_visit, visitId);
}

std::vector<OpenStay> Admissions::openStays(const Ctx& ctx, store::On on) const {
  std::vector<OpenStay> out;
  for (auto& r : on.All(ctx, q::stay_open_list)) {
    OpenStay s{r.admissionId, std::move(r.number), r.patientId, std::move(r.patientName), std::move(r.bed), {}};
    // Set only when there is text, so the field otherwise keeps its empty starting value.
    if (!r.allergies.empty()) s.allergies = std::move(r.allergies);
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<StayHead> Admissions::stay(const Ctx& ctx, store::On on, std::int64_t admissionId) const {
  auto r = on.Maybe(ctx, q::stay_head, admissionId);
  if (!r) return std::nullopt;
  // A stay that has ended is answered too, so callers must look at the open flag.
  return StayHead{r->patientId, r->visitId, std::move(r->number), r->open};
}

std::string Admissions::bedOf(const Ctx& ctx, store::On on, std::int64_t visitId) const {
  // An empty text means that no bed was found for the visit.
  return on.Maybe<std::string>(ctx, q::stay_bed_of_visit, visitId).value_or("");
}

void Admissions::stayEvent(const Ctx& ctx, store::On tx, std::int64_t admissionId, std::int64_t staffId,
                           std::string_view kind, std::string_view text) const {
  // Without the service:: prefix this would call itself without end, as both functions take the
  // same arguments.
  service::stayEvent(ctx, tx, admissionId, staffId, kind, text);
}

}  // namespace sv::service
