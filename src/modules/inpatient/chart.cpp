/*
 * Puts a stay's observation chart together afresh on each read and takes the writes made to it.
 * Get resolves the stay first, then adds the scored vitals, one chart day's fluids and the notes,
 * each read under its own error text; Doc builds the printed sheet on top of Get. The write
 * methods check their input, write, and publish last, so listeners hear only of what was stored.
 * Shift hours are read from the ward's settings at each use, so a change to them moves where past
 * fluids are counted.
 */
#include "modules/inpatient/chart.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/text.hpp"
#include "domain/records.hpp"
#include "modules/inpatient/heading.hpp"
#include "modules/inpatient/medchart.hpp"
#include "modules/inpatient/news2.hpp"
#include "modules/inpatient/queries.hpp"
#include "modules/inpatient/rows.hpp"
#include "modules/payroll/staff_settings.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/rows.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"

namespace sv::service {

using std::chrono::minutes;

// The sizes are repeated in the header's extern declarations, so a new route means changing both.
// "other" stands in both lists, which is why a route means nothing without its direction.
const std::string_view intakeRoutes[5] = {"iv", "oral", "tube", "blood", "other"};
const std::string_view outputRoutes[6] = {"urine", "drain", "vomit", "stool", "aspirate", "other"};

struct Charts::StayState {
  std::int64_t visitId = 0;
  std::int64_t patientId = 0;
  std::int64_t fromVisitId = 0;
  Time admittedAt{};
  std::int64_t everyHours = 0;
  std::optional<Time> dischargedAt;
  bool open = false;
};

namespace {

// The length is deduced from the array, so lists of different sizes share this. The match is
// exact: "IV" or " iv" is not "iv".
template <std::size_t N>
bool oneOf(const std::string_view (&set)[N], std::string_view v) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

// The score is worked out on every read and not taken from the row, so a change to the scoring
// shows on old sets too.
ChartVitals chartVitals(ChartVitalsRow r) {
  ChartVitals v;
  v.at = RFC3339FromSQL(r.recordedAt);
  v.bpSystolic = r.bpSystolic;
  v.bpDiastolic = r.bpDiastolic;
  v.pulse = r.pulse;
  v.tempF = r.tempF;
  v.spo2 = r.spo2;
  v.respRate = r.respRate;
  v.avpu = r.avpu.value_or("");
  std::optional<bool> oxygen;
  // Three states are kept: null stays unset, 1 is on oxygen, any other number is not. The score is
  // given the unset state as it is.
  if (r.onOxygen) oxygen = *r.onOxygen == 1;
  v.onOxygen = oxygen;
  v.pain = r.pain;
  v.by = std::move(r.byName);
  v.news2 = ScoreNews2(r.respRate, r.spo2, oxygen, r.bpSystolic, r.pulse, v.avpu, r.tempF);
  if (r.visitKind != "ip") v.where = std::move(r.visitKind);
  return v;
}

// The end of the chart day begun at `start`: the same clock time a calendar day on.
Time chartDayEnd(Time start) { return addDate(start, 0, 0, 1) + (start - midnight(start)); }

}  // namespace

// Only the addresses of the database, hub and clock are kept, so all three must outlive this
// object.
Charts::Charts(store::DB& db, realtime::Hub* hub, Logger log, const Clock& clock)
    : db_(&db), hub_(hub), log_(std::move(log)), clock_(&clock) {}

// The event carries the stay's id and nothing of the chart, so a listener has to fetch the chart
// again.
void Charts::publish(const Ctx& ctx, std::int64_t stayId) const {
  if (hub_)
    hub_->Publish(ctx, {.topic = realtime::topic::Ward,
                        .kind = realtime::kind::Chart,
                        .payload = realtime::payload::Id{stayId}});
}

// Every method that calls this answers ErrNotFound for an unknown stay.
Charts::StayState Charts::stay(const Ctx& ctx, std::int64_t stayId) const {
  const auto row = db_->Maybe(ctx, q::chart_stay, stayId);
  if (!row) throw Error(ErrNotFound);
  StayState s{.visitId = row->visitId,
              .patientId = row->patientId,
              .fromVisitId = row->fromVisitId,
              .everyHours = row->vitalsEveryHours,
              .open = row->open};
  if (const auto at = ParseSQLTime(row->admittedAt)) s.admittedAt = *at;
  // A discharge time that does not parse is left unset. Whether the stay is open comes from its
  // own column and does not hang on this.
  if (row->dischargedAt) s.dischargedAt = ParseSQLTime(*row->dischargedAt);
  return s;
}

Chart Charts::Get(const Ctx& ctx, std::int64_t stayId, std::string_view day) const {
  const auto s = stay(ctx, stayId);
  Chart c{.admittedAt = RFC3339(s.admittedAt), .everyHours = s.everyHours, .open = s.open};
  try {
    namespace W = q::chart_vitals_when;
    for (auto& r : db_->All(ctx, q::chart_vitals.with(W::own), s.visitId)) c.vitals.push_back(chartVitals(std::move(r)));
    // The last bound is 48 hours before admission: for a stay admitted on the 5th at 10:00 it is
    // the 3rd at 10:00.
    for (auto& r : db_->All(ctx, q::chart_vitals.with(W::before), s.patientId, s.visitId, s.admittedAt,
                            store::orNull(s.fromVisitId), s.admittedAt - std::chrono::hours(48)))
      c.before.push_back(chartVitals(std::move(r)));
  } catch (const std::exception& e) {
    throw wrap(e, "reading vitals");
  }
  // Read once, so the overdue mark and the default chart day are judged at the same moment.
  const auto now = clock_->now();
  if (!c.vitals.empty()) {
    // Takes the last set as the newest, so the query's oldest-first order matters here.
    const auto& last = c.vitals.back();
    c.dueEveryHours = last.news2.everyHours;
    // An order can only shorten the score's interval. With a score asking for 4 hours, an order of
    // 2 gives 2 and an order of 6 leaves 4.
    if (s.everyHours > 0 && static_cast<double>(s.everyHours) < c.dueEveryHours)
      c.dueEveryHours = static_cast<double>(s.everyHours);
    // With an ended stay or an unreadable time there is no next due time and nothing is overdue,
    // though the interval is still given.
    if (const auto at = ParseSQLTime(last.at); at && s.open) {
      // The interval is a double and may hold part of an hour, so it is converted through
      // fractional hours: 0.5 becomes 30 minutes.
      const auto due = *at + std::chrono::duration_cast<Time::duration>(std::chrono::duration<double, std::ratio<3600>>(
                                 c.dueEveryHours));
      c.nextDue = RFC3339(due);
      c.overdue = now > due;
    }
  } else if (s.everyHours > 0) {
    // No set has been taken to count from, so the ordered interval is shown without a due time.
    c.dueEveryHours = static_cast<double>(s.everyHours);
  }

  const auto shifts = WardShiftsOf(ctx, *db_, log_);
  const auto date = startOfDay(trimSpace(day));
  // The morning start is in minutes after midnight: at 480, a given date begins its chart day at
  // 08:00. Text that is not a date falls back to the chart day holding now.
  const auto start = date ? *date + minutes(shifts.morning) : shifts.DayOf(now);
  c.io.day = localDay(start);
  // All three are made before any entry is read, so a shift without fluids still appears with
  // zeros and the search by name below can find it.
  for (const char* name : {"morning", "evening", "night"}) c.io.shifts.push_back(IOShift{.shift = name});
  try {
    for (auto& r : db_->All(ctx, q::chart_io_day, stayId, start, chartDayEnd(start))) {
      const auto at = ParseSQLTime(r.at);
      IOEntry e{.id = r.id,
                .at = at ? RFC3339(*at) : std::string(),
                .shift = at ? std::string(shifts.Of(*at)) : std::string(),
                .direction = r.direction,
                .route = r.route,
                .ml = r.ml,
                .note = std::move(r.note),
                .by = std::move(r.byName),
                .struckWhy = r.struckWhy,
                .struckBy = std::move(r.struckByName)};
      // A struck entry skips the sums but is still listed. One whose time does not parse has no
      // shift, so it counts in the day's totals and in no shift's.
      if (r.struckWhy.empty()) {
        auto shift = std::find_if(c.io.shifts.begin(), c.io.shifts.end(),
                                  [&](const IOShift& x) { return x.shift == e.shift; });
        const bool in = r.direction == "in";
        (in ? c.io.inMl : c.io.outMl) += r.ml;
        if (shift != c.io.shifts.end()) {
          (in ? shift->in : shift->out)[r.route] += r.ml;
          (in ? shift->inMl : shift->outMl) += r.ml;
        }
      }
      c.io.entries.push_back(std::move(e));
    }
    // More out than in gives a negative balance: 1200 in and 1500 out is -300.
    c.io.balance = c.io.inMl - c.io.outMl;
    for (const auto& stored : db_->All<std::string>(ctx, q::chart_io_times, stayId)) {
      const auto at = ParseSQLTime(stored);
      if (!at) continue;
      // Times are reduced to chart days, so several entries of one day give one item. The order is
      // that of the query.
      auto d = localDay(shifts.DayOf(*at));
      if (std::find(c.ioDays.begin(), c.ioDays.end(), d) == c.ioDays.end()) c.ioDays.push_back(std::move(d));
    }
  } catch (const std::exception& e) {
    throw wrap(e, "reading intake and output");
  }
  try {
    for (auto& r : db_->All(ctx, q::chart_notes, stayId)) {
      const auto at = ParseSQLTime(r.writtenAt);
      // The shift is the one stored when the note was written, while the day follows the shift
      // hours as they are set now.
      NursingNote n{.id = r.id,
                    .at = at ? RFC3339(*at) : std::string(),
                    .day = at ? localDay(shifts.DayOf(*at)) : std::string(),
                    .shift = std::move(r.shift),
                    .text = std::move(r.text),
                    .by = std::move(r.byName)};
      if (r.correctsId) n.corrects = r.correctsId;
      c.notes.push_back(std::move(n));
    }
  } catch (const std::exception& e) {
    throw wrap(e, "reading the notes");
  }
  return c;
}

// Get is called with a blank day because the fluids it returns are not printed. The stay is read
// once more for the discharge time, which Chart does not carry.
ChartDoc Charts::Doc(const Ctx& ctx, std::int64_t stayId, std::int64_t letterheadId, const Staff& by) const {
  auto c = Get(ctx, stayId, "");
  auto h = stayHeading(ctx, *db_, stayId);
  auto paper = paperFor(ctx, *db_, letterheadId, "stay_forms");
  ChartDoc d{.letterhead = std::move(paper.letterhead),
             .creditLine = std::move(paper.creditLine),
             .number = std::move(h.number),
             .patientName = std::move(h.patientName),
             .patientCode = std::move(h.patientCode),
             .ageSex = std::move(h.ageSex),
             .bed = std::move(h.bed),
             .consultant = std::move(h.consultant),
             .admittedAt = std::move(h.admittedAt),
             .fromKind = std::move(h.fromKind),
             .vitals = std::move(c.vitals),
             .before = std::move(c.before),
             .open = c.open,
             .printedBy = by.name,
             .printedAt = RFC3339(clock_->now())};
  if (const auto s = stay(ctx, stayId); s.dischargedAt) d.dischargedAt = RFC3339(*s.dischargedAt);
  return d;
}

void Charts::AddIO(const Ctx& ctx, std::int64_t stayId, const NewIO& in, const Staff& by) const {
  const auto s = stay(ctx, stayId);
  if (!s.open) throw refuse(ErrChartClosed, 409);
  // Direction and route are checked as a pair: "urine" is refused with "in", while "other" passes
  // with either.
  if (!(in.direction == "in" && oneOf(intakeRoutes, in.route)) &&
      !(in.direction == "out" && oneOf(outputRoutes, in.route)))
    throw refuse(ErrIOKind, 400);
  if (in.ml < 1 || in.ml > 10000) throw refuse(ErrIOAmount, 400);
  const auto now = clock_->now();
  const auto at = typedTime(in.at, now);
  // A minute's slack at both ends allows for times typed without seconds: admitted at 10:00:30, an
  // entry typed as 10:00 is accepted.
  if (!at || *at > now + minutes(1) || *at < s.admittedAt - minutes(1)) throw refuse(ErrIOTime, 400);
  db_->Exec(ctx, q::chart_io_insert, stayId, *at, in.direction, in.route, in.ml, std::string(trimSpace(in.note)),
            store::orNull(by.id));
  publish(ctx, stayId);
}

void Charts::StrikeIO(const Ctx& ctx, std::int64_t stayId, std::int64_t entryId, std::string_view why,
                      const Staff& by) const {
  const auto reason = std::string(trimSpace(why));
  if (reason.empty()) throw refuse(ErrIOWhy, 400);
  const auto struck = db_->Exec(ctx, q::chart_io_strike, reason, store::orNull(by.id), clock_->now(), entryId, stayId);
  // The update runs first and its row count decides. Only when nothing changed is the entry looked
  // up, to tell one that is not on this stay from one already struck.
  if (struck.rowsAffected == 0) {
    if (db_->Value<std::int64_t>(ctx, q::chart_io_count, entryId, stayId) == 0) throw Error(ErrNotFound);
    throw refuse(ErrIOStruck, 409);
  }
  publish(ctx, stayId);
}

void Charts::AddNote(const Ctx& ctx, std::int64_t stayId, std::string_view text, std::int64_t corrects,
                     const Staff& by) const {
  if (!stay(ctx, stayId).open) throw refuse(ErrChartClosed, 409);
  const auto note = std::string(trimSpace(text));
  if (note.empty()) throw refuse(ErrNoteText, 400);
  if (corrects != 0 && db_->Value<std::int64_t>(ctx, q::chart_note_count, corrects, stayId) == 0)
    throw Error(ErrNotFound);
  const auto now = clock_->now();
  // The same moment gives the shift and the stored time, so a note written at a change of shift
  // cannot disagree with itself.
  const auto shift = WardShiftsOf(ctx, *db_, log_).Of(now);
  db_->Exec(ctx, q::chart_note_insert, stayId, std::string(shift), note, store::orNull(corrects), store::orNull(by.id),
            now);
  publish(ctx, stayId);
}

void Charts::SetVitalsEvery(const Ctx& ctx, std::int64_t stayId, std::int64_t hours, const Staff& by) const {
  if (hours < 0 || hours > 24) throw refuse(ErrVitalsEvery, 400);
  // Refuses early without opening a transaction; the locked look inside is the one that decides.
  if (!stay(ctx, stayId).open) throw refuse(ErrChartClosed, 409);
  const auto text = hours == 0 ? std::string("Vitals as the early-warning score says")
                               : fmt::format("Vitals every {} {}", hours, hours == 1 ? "hour" : "hours");
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    // Held to the commit with the open stay, so a discharge meanwhile cannot be written over.
    if (!tx.Maybe<std::int64_t>(ctx, q::med_stay_lock_open, stayId)) throw refuse(ErrChartClosed, 409);
    tx.Exec(ctx, q::chart_vitals_every, hours, stayId);
    // Written in the same transaction as the interval, so neither is kept without the other.
    stayEvent(ctx, tx, stayId, by.id, "order", text);
  });
  publish(ctx, stayId);
}

// Reads the row's values as chartVitals does; keep the two in step, or the ward's scores and the
// chart will differ. Stays without a set are absent from the map.
std::map<std::int64_t, News2> LatestScores(const Ctx& ctx, store::DB& db) {
  std::map<std::int64_t, News2> out;
  try {
    for (const auto& r : db.All(ctx, q::chart_latest_scores)) {
      std::optional<bool> oxygen;
      if (r.onOxygen) oxygen = *r.onOxygen == 1;
      out.emplace(r.admissionId,
                  ScoreNews2(r.respRate, r.spo2, oxygen, r.bpSystolic, r.pulse, r.avpu.value_or(""), r.tempF));
    }
  } catch (const std::exception& e) {
    throw wrap(e, "reading the ward's scores");
  }
  return out;
}

}  // namespace sv::service
