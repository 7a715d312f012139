/*
 * Turns a stay's stored orders and marks into the chart of one day, and writes new orders, stops
 * and marks. Reading runs from orders and doses through slotsOn and slotState into Get, and
 * DueAcrossWard picks its doses from the charts Get makes. Writing checks what it can before the
 * transaction, checks again inside it what another request may have changed meanwhile, and
 * publishes once the transaction is through. MedOrder::covers decides which slots exist both when
 * the chart is shown and when a dose is marked, so the two agree.
 */
#include "modules/inpatient/medchart.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/none.hpp"
#include "core/text.hpp"
#include "domain/records.hpp"
#include "modules/inpatient/queries.hpp"
#include "modules/inpatient/rows.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/rows.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"

namespace sv::service {

using std::chrono::minutes;

const MedRoute medRoutes[12] = {
    {"oral", "oral"},       {"iv", "IV"},      {"im", "IM"},          {"sc", "SC"},
    {"sl", "sublingual"},   {"inhaled", "inhaled"}, {"topical", "on the skin"}, {"pr", "rectal"},
    {"nasal", "nasal"},     {"eye", "eye drops"},   {"ear", "ear drops"},     {"other", ""},
};

namespace {

// The stored list of clock times, "06:00,18:00".
std::vector<std::string> splitTimes(std::string_view s) {
  // The parts become strings of their own, so the list does not depend on the row's text.
  const auto parts = splitOn(s, ',');
  return {parts.begin(), parts.end()};
}

// Null for a code outside the table: prepare refuses such an order, and medLine prints no word for
// it.
const MedRoute* routeOf(std::string_view code) {
  for (const auto& r : medRoutes)
    if (r.code == code) return &r;
  return nullptr;
}

// "6:00" or "06:00" as minutes of the day; nothing for anything else.
std::optional<int> clockMinutes(std::string_view t) {
  const auto colon = t.find(':');
  // One or two characters before the colon and exactly two after it: "6:00" has its colon at 1 and
  // size 4, "06:00" at 2 and size 5. This also keeps the two reads after the colon inside the
  // text.
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || t.size() != colon + 3) return std::nullopt;
  int h = 0;
  for (char c : t.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    h = h * 10 + (c - '0');
  }
  const char m1 = t[colon + 1], m2 = t[colon + 2];
  // The hour ends at 23, so "24:00" gives nothing. "18:30" gives 18 * 60 + 30 = 1110.
  if (m1 < '0' || m1 > '5' || m2 < '0' || m2 > '9' || h > 23) return std::nullopt;
  return h * 60 + (m1 - '0') * 10 + (m2 - '0');
}

std::string hhmm(Time t) {
  const auto p = localParts(t);
  return fmt::format("{:02d}:{:02d}", p.hour, p.minute);
}

MedOrder scanMedOrder(MedOrderRow r) {
  MedOrder o;
  o.id = r.id;
  if (r.medicineId) o.medicineId = r.medicineId;
  o.drug = std::move(r.drug);
  o.dose = std::move(r.dose);
  o.route = std::move(r.route);
  o.kind = std::move(r.kind);
  o.times = splitTimes(r.times);
  o.prnWhen = std::move(r.prnWhen);
  if (r.prnMaxPerDay) o.prnMax = r.prnMaxPerDay;
  o.rate = std::move(r.rate);
  o.instructions = std::move(r.instructions);
  if (const auto start = ParseSQLTime(r.startsAt)) {
    o.start = *start;
    o.startsAt = RFC3339(*start);
  }
  o.days = r.days;
  // Without a day count the end stays empty and only a stop ends the order. Three days from the
  // 1st at 14:00 end on the 4th at 14:00.
  if (o.days > 0) {
    // The same clock time, that many calendar days on.
    o.end = addDate(o.start, 0, 0, static_cast<int>(o.days)) + (o.start - midnight(o.start));
    o.endsAt = RFC3339(*o.end);
  }
  o.orderedBy = std::move(r.orderedBy);
  if (const auto at = ParseSQLTime(r.orderedAt)) o.orderedAt = RFC3339(*at);
  if (r.replacesId) o.replacesId = r.replacesId;
  // A stored stop may still lie ahead, as when a change starts later, so its presence alone does
  // not mean that the order has ceased to run.
  if (r.stoppedAt)
    if (const auto at = ParseSQLTime(*r.stoppedAt)) {
      o.stop = *at;
      o.stoppedAt = RFC3339(*at);
    }
  o.stoppedBy = std::move(r.stoppedBy);
  o.stopReason = std::move(r.stopReason);
  return o;
}

// The state of a slot without a mark.
std::string slotState(Time due, Time now, Time next, bool open) {
  // Tested first, or an unmarked slot of a past day would show as late. An 18:00 slot is upcoming
  // before 17:00, due from 17:00 to 18:30, late after that, and missed once the midnight in `next`
  // has passed. A 23:45 slot goes from due to missed without being late. On a stay that is over,
  // an unmarked slot is missed whatever the time.
  if (!open || now > next) return "missed";
  if (now < due - minutes(60)) return "upcoming";
  if (now > due + minutes(30)) return "late";
  return "due";
}

}  // namespace

std::optional<Time> typedTime(std::string_view text, Time now) {
  std::string t(trimSpace(text));
  if (t.empty()) return now;
  // The T form is turned into the blank one, so localMinute has one form to read.
  if (const auto at = t.find('T'); at != std::string::npos) t[at] = ' ';
  return localMinute(t);
}

bool MedOrder::covers(Time t) const {
  // The start is inside, the stop and the end are outside. When an order is replaced from 08:00,
  // the old one has no 08:00 slot and the new one has it, so the change neither drops nor doubles
  // that dose.
  return t >= start && (!stop || t < *stop) && (!end || t < *end);
}

std::vector<Time> MedOrder::slotsOn(Time day) const {
  std::vector<Time> out;
  for (const auto& text : times) {
    const auto m = clockMinutes(text);
    // A stored time that does not read drops out alone; the others still give their slots.
    if (!m) continue;
    const auto t = day + minutes(*m);
    // Cuts the first and last days. An order for 06:00 and 18:00 over three days from 10:00 has
    // only 18:00 on its first day and only 06:00 on the fourth, six doses in all.
    if (covers(t)) out.push_back(t);
  }
  return out;
}

std::string medLine(std::string_view drug, std::string_view dose, std::string_view route) {
  const auto* r = routeOf(route);
  // The trim takes off the blank left at the end when the route has no word.
  return std::string(trimSpace(fmt::format("{} {} {}", drug, dose, r ? r->word : std::string_view())));
}

MedCharts::MedCharts(store::DB& db, realtime::Hub* hub, const Clock& clock) : db_(&db), hub_(hub), clock_(&clock) {}

void MedCharts::publish(const Ctx& ctx, std::int64_t stayId) const {
  // The event carries the stay's id and no details of the medicine. Callers publish after their
  // transaction, so that a screen reading the chart at once finds the change.
  if (hub_)
    hub_->Publish(ctx, {.topic = realtime::topic::Ward,
                        .kind = realtime::kind::Medicines,
                        .payload = realtime::payload::Id{stayId}});
}

MedCharts::StayState MedCharts::stayOpen(const Ctx& ctx, std::int64_t stayId) const {
  const auto row = db_->Maybe(ctx, q::med_stay_open, stayId);
  if (!row) throw Error(ErrNotFound);
  return {.admittedAt = ParseSQLTime(row->admittedAt).value_or(Time{}), .open = row->open};
}

std::vector<MedOrder> MedCharts::orders(const Ctx& ctx, std::int64_t stayId, std::int64_t orderId) const {
  std::vector<MedOrderRow> rows;
  try {
    // An order id of 0 means all the orders of the stay. With an id the stay is bound too, so the
    // order is sought within its own stay.
    rows = orderId ? db_->All(ctx, q::med_orders, stayId, orderId) : db_->All(ctx, q::med_orders.with(0), stayId);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the medicine chart");
  }
  std::vector<MedOrder> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(scanMedOrder(std::move(r)));
  return out;
}

MedOrder MedCharts::order(const Ctx& ctx, std::int64_t stayId, std::int64_t orderId) const {
  auto one = orders(ctx, stayId, orderId);
  // Turning the empty list into ErrNotFound here lets prepare, Stop and Give use the order without
  // a test.
  if (one.empty()) throw Error(ErrNotFound);
  return std::move(one.front());
}

std::vector<MarkedDose> MedCharts::doses(const Ctx& ctx, std::int64_t stayId) const {
  std::vector<MarkedDose> out;
  for (auto& r : db_->All(ctx, q::med_doses_of_stay, stayId)) {
    MarkedDose m{.dose = {.id = r.id, .status = std::move(r.status), .note = std::move(r.note), .by = std::move(r.byName)},
                 .orderId = r.orderId};
    // The due time is read and written again through SQLTime, so that Get can match slots to marks
    // by comparing texts of one form.
    if (r.dueAt)
      if (const auto due = ParseSQLTime(*r.dueAt)) m.dueAt = SQLTime(*due);
    if (const auto at = ParseSQLTime(r.at)) {
      m.at = *at;
      m.dose.at = RFC3339(*at);
    }
    out.push_back(std::move(m));
  }
  return out;
}

MedChart MedCharts::Get(const Ctx& ctx, std::int64_t stayId, std::string_view dayText) const {
  // Comes first so that an unknown stay throws ErrNotFound instead of giving an empty chart.
  const auto stay = stayOpen(ctx, stayId);
  const auto now = clock_->now();
  const Time day = startOfDay(dayText).value_or(midnight(now));
  // The midnight that ends the day is found by the calendar; adding 24 hours would miss it on a
  // day when the clocks change.
  const Time next = addDate(day, 0, 0, 1);
  MedChart chart{.day = localDay(day), .today = localDay(day) == localDay(now), .open = stay.open};
  auto all = orders(ctx, stayId);
  const auto marks = doses(ctx, stayId);
  for (auto& o : all) {
    // Counted over the whole stay and before the order is placed, so orders under `earlier` carry
    // their total too. Held and refused marks do not count.
    for (const auto& m : marks)
      if (m.orderId == o.id && m.dose.status == "given") ++o.givenTotal;
    // An order that begins after the day shown is in neither list.
    if (o.start >= next) continue;
    // An order that stopped during the day stays in the main list with its slots up to the stop.
    // The continue is needed because o has been moved from.
    if ((o.stop && *o.stop < day) || (o.end && *o.end < day)) {
      chart.earlier.push_back(std::move(o));
      continue;
    }
    // The first day is 1, counted between midnights whatever the hour of the start: begun on the
    // 3rd and shown on the 5th, 48 hours / 24 + 1 = 3.
    o.dayOf = std::chrono::duration_cast<std::chrono::hours>(day - midnight(o.start)).count() / 24 + 1;
    // Both lists are set for an order of the day even when they stay empty; DueAcrossWard reads
    // the slots without testing for null.
    o.slots.emplace();
    o.given.emplace();
    if (o.kind == "scheduled") {
      auto times = o.slotsOn(day);
      // A slot marked before its order stopped still shows with its mark.
      for (const auto& m : marks) {
        if (m.orderId != o.id || m.dueAt.empty()) continue;
        // Needs no test: doses filled dueAt from a time that had already been read.
        const auto due = *ParseSQLTime(m.dueAt);
        if (due >= day && due < next && std::find(times.begin(), times.end(), due) == times.end())
          times.push_back(due);
      }
      // Slots added from marks stand at the end until this sort.
      std::sort(times.begin(), times.end());
      for (const auto t : times) {
        DoseSlot slot{.time = hhmm(t), .due = RFC3339(t)};
        const auto stored = SQLTime(t);
        const auto mark = std::find_if(marks.begin(), marks.end(),
                                       [&](const MarkedDose& m) { return m.orderId == o.id && m.dueAt == stored; });
        // A mark outranks the state worked out from the clock: an 18:00 dose marked at 19:00 shows
        // the mark's status, not late.
        if (mark != marks.end()) {
          slot.state = mark->dose.status;
          slot.dose = mark->dose;
        } else {
          slot.state = slotState(t, now, next, stay.open);
        }
        o.slots->push_back(std::move(slot));
      }
    } else {
      // Kinds without slots list their marks by the time given; one made exactly at midnight
      // belongs to the day that begins.
      for (const auto& m : marks)
        if (m.orderId == o.id && m.at >= day && m.at < next) o.given->push_back(m.dose);
    }
    chart.orders.push_back(std::move(o));
  }
  return chart;
}

PreparedOrder MedCharts::prepare(const Ctx& ctx, std::int64_t stayId, const NewMedOrder& in) const {
  const auto stay = stayOpen(ctx, stayId);
  if (!stay.open) throw refuse(ErrChartClosed, 409);
  // Trimming and clearing are done on this copy, and Order writes from it. p.times is filled for a
  // scheduled order only, so times sent with another kind are not stored.
  PreparedOrder p{.in = in};
  p.in.drug = std::string(trimSpace(in.drug));
  p.in.dose = std::string(trimSpace(in.dose));
  if (p.in.drug.empty() || p.in.dose.empty()) throw refuse(ErrMedNamed, 400);
  if (!routeOf(in.route)) throw refuse(ErrMedRoute, 400);
  if (in.kind == "prn") {
    p.in.prnWhen = std::string(trimSpace(in.prnWhen));
    if (p.in.prnWhen.empty() || in.prnMax < 0 || in.prnMax > 24) throw refuse(ErrPrnWhen, 400);
  } else if (in.kind == "once") {
    // Fields that mean nothing for a single dose are cleared rather than refused.
    p.in.prnWhen.clear();
    p.in.prnMax = 0;
    p.in.days = 0;
  } else if (in.kind == "scheduled") {
    for (const auto& raw : in.times) {
      const auto m = clockMinutes(trimSpace(raw));
      if (!m) throw refuse(ErrMedTimes, 400);
      // Kept as HH:MM, so that "6:00" and "06:00" are one time and the list sorts by the clock.
      p.times.push_back(fmt::format("{:02d}:{:02d}", *m / 60, *m % 60));
    }
    std::sort(p.times.begin(), p.times.end());
    // unique drops only neighbours, hence the sort before it: "18:00", "6:00", "06:00" end as
    // "06:00", "18:00". A repeated time would give two slots with one due time, though only one
    // mark can stand for it.
    p.times.erase(std::unique(p.times.begin(), p.times.end()), p.times.end());
    if (p.times.empty()) throw refuse(ErrMedTimes, 400);
    p.in.prnWhen.clear();
    p.in.prnMax = 0;
  } else {
    throw refuse(ErrMedTimes, 400);
  }
  // 0 runs until stopped. A once-only order always passes, its days having been cleared above.
  if (p.in.days < 0 || p.in.days > 90) throw refuse(ErrMedDays, 400);
  const auto now = clock_->now();
  const auto start = typedTime(in.startsAt, now);
  // The minute's grace is for typed times, which have no seconds: a start typed as 09:15 still
  // passes for an admission at 09:15:40.
  if (!start || *start < stay.admittedAt - minutes(1) || *start > now + std::chrono::days(7))
    throw refuse(ErrMedStart, 400);
  p.start = *start;
  if (in.replaces != 0) {
    p.replaced = order(ctx, stayId, in.replaces);
    // A stop still ahead counts as well, so an order already replaced cannot be replaced a second
    // time.
    if (p.replaced->stop) throw refuse(ErrMedStopped, 409);
  }
  // Named here rather than left to the foreign key, whose text is the driver's.
  if (in.medicineId != 0 && db_->Value<std::int64_t>(ctx, q::med_medicine_count, in.medicineId) == 0)
    throw Error(ErrNotFound);
  return p;
}

std::int64_t MedCharts::Order(const Ctx& ctx, std::int64_t stayId, const NewMedOrder& asked, const Staff& by) const {
  const auto p = prepare(ctx, stayId, asked);
  const auto& in = p.in;
  std::int64_t id = 0;
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    // The stay is asked for again inside the transaction, since it may have ended after prepare
    // looked.
    if (!tx.Maybe<std::int64_t>(ctx, q::med_stay_lock_open, stayId)) throw refuse(ErrChartClosed, 409);
    // The times are stored as one text, which splitTimes takes apart again. The rate and the
    // instructions are trimmed here because prepare leaves them as sent.
    id = tx.InsertID(ctx, q::med_order_insert, stayId, store::orNull(in.medicineId), in.drug, in.dose, in.route,
                     in.kind, fmt::format("{}", fmt::join(p.times, ",")), in.prnWhen, in.prnMax,
                     std::string(trimSpace(in.rate)), std::string(trimSpace(in.instructions)), p.start, in.days,
                     store::orNull(by.id), store::orNull(in.replaces));
    const auto line = medLine(in.drug, in.dose, in.route);
    if (p.replaced) {
      // The old order runs on until the new one starts; a stop meanwhile wins.
      if (tx.Exec(ctx, q::med_order_stop, p.start, store::orNull(by.id), "changed", p.replaced->id).rowsAffected == 0)
        throw refuse(ErrMedStopped, 409);
      stayEvent(ctx, tx, stayId, by.id, "medicine",
                fmt::format("Changed {} to {}", medLine(p.replaced->drug, p.replaced->dose, p.replaced->route), line));
    } else {
      // Written in the same transaction, so the order and its entry among the stay's events are
      // kept or lost together.
      stayEvent(ctx, tx, stayId, by.id, "medicine", "Ordered " + line);
    }
  });
  publish(ctx, stayId);
  return id;
}

void MedCharts::Stop(const Ctx& ctx, std::int64_t stayId, std::int64_t orderId, std::string_view reason,
                     const Staff& by) const {
  // The lookup by stay has to come first, as the update below is given only the order's id.
  const auto o = order(ctx, stayId, orderId);
  if (o.stop) throw refuse(ErrMedStopped, 409);
  const auto why = std::string(trimSpace(reason));
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    // Of two stops at once, the one that finds no row left to change is refused, and its event is
    // not written.
    if (tx.Exec(ctx, q::med_order_stop, clock_->now(), store::orNull(by.id), why, orderId).rowsAffected == 0)
      throw refuse(ErrMedStopped, 409);
    auto text = "Stopped " + medLine(o.drug, o.dose, o.route);
    if (!why.empty()) text += " · " + why;
    stayEvent(ctx, tx, stayId, by.id, "medicine", text);
  });
  publish(ctx, stayId);
}

void MedCharts::Give(const Ctx& ctx, std::int64_t stayId, std::int64_t orderId, const GiveDose& in,
                     const Staff& by) const {
  if (!stayOpen(ctx, stayId).open) throw refuse(ErrChartClosed, 409);
  const auto o = order(ctx, stayId, orderId);
  const auto note = std::string(trimSpace(in.note));
  if (in.status != "given" && in.status != "held" && in.status != "refused") throw refuse(ErrDoseStatus, 400);
  if (in.status != "given" && note.empty()) throw refuse(ErrDoseWhy, 400);
  const auto now = clock_->now();
  const auto at = typedTime(in.at, now);
  // Up to five minutes ahead is accepted, which leaves room for a clock that runs a little fast.
  if (!at || *at > now + minutes(5)) throw refuse(ErrDoseAt, 400);
  std::optional<Time> due;
  if (o.kind == "scheduled") {
    // A slot of an earlier day may still be charted while the stay is open: a dose given at
    // 23:50 is often written up after midnight.
    due = ParseSQLTime(trimSpace(in.due));
    if (!due) throw refuse(ErrDoseNotDue, 400);
    // The slots are worked out again from the order, so the due time sent has to equal one of
    // them: an order for 06:00 and 18:00 refuses 07:00.
    const auto slots = o.slotsOn(midnight(*due));
    if (std::find(slots.begin(), slots.end(), *due) == slots.end()) {
      // Tells a slot lost to the stop from a time that was no slot, so that the refusal names the
      // right cause.
      if (o.stop && *due >= *o.stop) throw refuse(ErrMedStopped, 409);
      throw refuse(ErrDoseNotDue, 400);
    }
    // The same hour as in slotState: an 18:00 slot can be marked from 17:00 on, whether given,
    // held or refused.
    if (now < *due - minutes(60)) throw refuse(ErrDoseNotDue, 400);
  } else if (!o.covers(*at)) {
    // Without slots, the time of the mark itself must lie within the order's run.
    if (o.stop) throw refuse(ErrMedStopped, 409);
    throw refuse(ErrDoseNotDue, 400);
  }
  try {
    db_->InTx(ctx, [&](store::Tx& t) {
      store::On tx(*db_, t);
      // Held to the commit: the counts below see every mark committed before this one.
      if (!tx.Maybe<std::int64_t>(ctx, q::med_order_lock, orderId, stayId)) throw refuse(ErrChartClosed, 409);
      if (o.kind == "once" && tx.Value<std::int64_t>(ctx, q::med_dose_count, orderId) > 0)
        throw refuse(ErrOnceMarked, 409);
      // Held and refused marks pass whatever the count. With a most of 4, the fourth given dose
      // finds 3 and passes, the fifth finds 4 and is refused.
      if (o.kind == "prn" && o.prnMax && in.status == "given") {
        // The day is that of the giving, not of the writing: a dose given at 23:50 and charted at
        // 00:10 counts towards the day before.
        const auto day = midnight(*at);
        if (tx.Value<std::int64_t>(ctx, q::med_dose_given_between, orderId, day, addDate(day, 0, 0, 1)) >= *o.prnMax)
          throw refuse(ErrPrnMaxGiven, 409);
      }
      tx.Exec(ctx, q::med_dose_insert, orderId, due, in.status, *at, note, store::orNull(by.id));
    });
  } catch (const std::exception& e) {
    // A slot marked twice is caught by the unique key, since a look beforehand could be passed by
    // two requests at once. The refusals thrown inside the transaction go on unchanged.
    if (store::IsUniqueViolation(e)) throw refuse(ErrDoseMarked, 409);
    throw;
  }
  publish(ctx, stayId);
}

std::vector<DueDose> MedCharts::DueAcrossWard(const Ctx& ctx, const Logger* passOver,
                                              std::set<std::int64_t>* failed) const {
  std::vector<DueDose> out;
  const auto now = clock_->now();
  for (const auto& s : db_->All(ctx, q::med_due_stays)) {
    std::optional<MedChart> chart;
    if (passOver) {
      chart = orNone(ctx, *passOver, fmt::format("reading the medicine chart of stay {}", s.id), {AnyFault},
                     [&] { return Get(ctx, s.id, ""); });
      if (!chart) {
        if (failed) failed->insert(s.id);
        continue;
      }
    } else {
      chart = Get(ctx, s.id, "");
    }
    for (const auto& o : chart->orders) {
      // Orders of the other kinds have an empty slot list and add nothing here.
      for (const auto& slot : *o.slots) {
        if (slot.state != "due" && slot.state != "late") continue;
        DueDose d{.admissionId = s.id,
                  .bed = s.bed,
                  .patient = s.patient,
                  .orderId = o.id,
                  .drug = o.drug,
                  .dose = o.dose,
                  .route = o.route,
                  .due = slot.due,
                  .late = slot.state == "late"};
        // A 06:00 dose seen at 06:45 is 45 minutes late, with seconds dropped. A dose that is only
        // due has no lateMinutes.
        if (d.late)
          d.lateMinutes = std::chrono::duration_cast<minutes>(now - *ParseSQLTime(slot.due)).count();
        out.push_back(std::move(d));
      }
    }
  }
  // The texts are RFC 3339 times of the same day, so comparing them as text puts the earlier clock
  // time first. Doses due at the same time come in no fixed order.
  std::sort(out.begin(), out.end(), [](const DueDose& a, const DueDose& b) { return a.due < b.due; });
  return out;
}

std::vector<ShelfMedicine> MedCharts::MedicineNames(const Ctx& ctx) const { return db_->All(ctx, q::med_shelf); }

std::string TreatmentGiven(const Ctx& ctx, store::DB& db, std::int64_t stayId) {
  std::vector<std::string> lines;
  for (const auto& r : db.All(ctx, q::med_treatment, stayId)) {
    // An order with no dose given gets no line, so the result can be empty.
    if (r.given == 0) continue;
    std::string how;
    if (r.kind == "scheduled") {
      static constexpr std::string_view named[] = {"once a day", "twice a day", "three times a day",
                                                   "four times a day"};
      const auto n = splitTimes(r.times).size();
      // The number of set times picks the words: "06:00,18:00" gives "twice a day", five times
      // give "5 times a day".
      how = n >= 1 && n <= 4 ? std::string(named[n - 1]) : fmt::format("{} times a day", n);
    } else if (r.kind == "prn") {
      how = "when needed (" + r.prnWhen + ")";
    } else {
      how = "once";
    }
    // A line reads like "Ceftriaxone 1 g IV · twice a day · 6 doses given".
    lines.push_back(fmt::format("{} · {} · {} {} given", medLine(r.drug, r.dose, r.route), how, r.given,
                                r.given == 1 ? "dose" : "doses"));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace sv::service
