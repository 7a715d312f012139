/*
 * Turns the state of the bedded stays' charts and due doses into stored alerts, then lists them
 * and takes acknowledgements. Sweep asks wanted what should stand now, matches it to the rows by
 * source key, inserts, updates or clears to suit, and then escalates. The source key ties one
 * sweep to the next, so its text must stay the same while the cause does. List and Acknowledge
 * work from the stored rows and share one rule on who may see an alert.
 */
#include "modules/inpatient/alerts.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/none.hpp"
#include "core/text.hpp"
#include "domain/records.hpp"
#include "modules/inpatient/chart.hpp"
#include "modules/inpatient/medchart.hpp"
#include "modules/inpatient/queries.hpp"
#include "modules/inpatient/rows.hpp"
#include "modules/wards/rows.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// Shared by escalate's cut-off and the escalatesAt time List shows, so the two cannot drift apart.
constexpr auto escalateAfter = std::chrono::minutes(5);
constexpr auto listedFor = std::chrono::hours(8);

// The ids of "12,7", in order; anything that is not an id is left out.
std::vector<std::int64_t> alertIds(std::string_view text) {
  std::vector<std::int64_t> out;
  // Each pass moves past a comma or past the end, so the loop ends; empty text gives one empty
  // part, which is dropped.
  for (std::size_t from = 0; from <= text.size();) {
    auto comma = text.find(',', from);
    if (comma == std::string_view::npos) comma = text.size();
    const auto part = trimSpace(text.substr(from, comma - from));
    std::int64_t id = 0;
    bool digits = !part.empty();
    for (char c : part) {
      // The size test comes before the multiplication, so id * 10 + 9 still fits; a longer number
      // is dropped, not wrapped round.
      if (c < '0' || c > '9' || id > (INT64_MAX - 9) / 10) {
        digits = false;
        break;
      }
      id = id * 10 + (c - '0');
    }
    if (digits && id > 0) out.push_back(id);
    from = comma + 1;
  }
  return out;
}

// Compares whole ids, not text: staff 2 is not found in "12,7".
bool namedIn(std::string_view escalatedTo, std::int64_t staffId) {
  const auto ids = alertIds(escalatedTo);
  return std::find(ids.begin(), ids.end(), staffId) != ids.end();
}

// Where an open, unacknowledged alert stands in the list: high (and anything unforeseen) first.
int alertRank(std::string_view priority) {
  if (priority == "medium") return 1;
  if (priority == "due") return 2;
  return 0;
}

}  // namespace

Alerts::Alerts(store::DB& db, realtime::Hub* hub, const Charts& charts, const MedCharts& medCharts, Logger log,
               const Clock& clock)
    : db_(&db), hub_(hub), charts_(&charts), medCharts_(&medCharts), log_(std::move(log)), clock_(&clock) {}

// Does nothing without a hub. Staff id 0 goes with a change that concerns no one person; escalate
// passes the id of each person it names.
void Alerts::publish(const Ctx& ctx, std::int64_t staffId) const {
  if (hub_) hub_->Publish(ctx, {.topic = realtime::topic::Alerts, .kind = realtime::kind::Alerts, .staffId = staffId});
}

// Part minutes are cut off: 59 min 50 s gives "59 min", and 135 minutes gives "2 h 15 min".
std::string Alerts::minutes(std::chrono::nanoseconds d) {
  const auto m = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  if (m < 60) return fmt::format("{} min", m);
  return fmt::format("{} h {} min", m / 60, m % 60);
}

// Picks out the readings outside fixed bands and does not work out the score again. A reading that
// was not taken is skipped: SpO₂ 93, RR 22 and pulse 88 give "SpO₂ 93 · RR 22".
std::string Alerts::news2Why(const ChartVitals& v) {
  std::vector<std::string> parts;
  if (v.spo2 && *v.spo2 <= 95) parts.push_back(fmt::format("SpO₂ {}", *v.spo2));
  if (v.respRate && (*v.respRate < 12 || *v.respRate > 20)) parts.push_back(fmt::format("RR {}", *v.respRate));
  if (v.pulse && (*v.pulse < 51 || *v.pulse > 90)) parts.push_back(fmt::format("pulse {}", *v.pulse));
  if (v.bpSystolic && (*v.bpSystolic < 111 || *v.bpSystolic > 219))
    parts.push_back(fmt::format("BP {}", *v.bpSystolic));
  if (v.tempF && (*v.tempF <= 96.8 || *v.tempF >= 100.4)) parts.push_back(fmt::format("temp {:.1f}", *v.tempF));
  if (const auto avpu = asciiLower(v.avpu); !avpu.empty() && avpu != "a" && avpu != "alert")
    parts.push_back("not alert");
  if (v.onOxygen && *v.onOxygen) parts.push_back("on oxygen");
  return fmt::format("{}", fmt::join(parts, " · "));
}

// Works out what should stand at `now` and writes nothing. A stay in `unread` gets no raises, and
// Sweep leaves its open alerts alone.
Alerts::Wanted Alerts::wanted(const Ctx& ctx, Time now) const {
  Wanted w;
  for (const auto id : db_->All<std::int64_t>(ctx, q::alert_bedded_stays)) {
    // One stay whose chart cannot be read leaves its alerts as they are, not the ward without any.
    const auto chart = orNone(ctx, log_, fmt::format("reading the chart of stay {} for the ward's alerts", id),
                              {AnyFault}, [&] { return charts_->Get(ctx, id, ""); });
    if (!chart) {
      w.unread.insert(id);
      continue;
    }
    if (!chart->vitals.empty()) {
      // The last set of vitals alone decides. Its time is in the key, so a newer set that still
      // scores high raises a new alert and the old key is no longer wanted.
      const auto& last = chart->vitals.back();
      const auto& n = last.news2;
      // A red score is high whatever the total: 3 with red is high, 5 or 6 without it is medium, 4
      // without it raises nothing.
      const char* priority = n.score >= 7 || n.red ? "high" : n.score >= 5 ? "medium" : nullptr;
      if (priority)
        w.raises.push_back({.admission = id,
                            .kind = "news2",
                            .priority = priority,
                            .key = fmt::format("news2:{}:{}", id, last.at),
                            .title = fmt::format("NEWS2 {}", n.score),
                            .detail = news2Why(last)});
    }
    // The key holds the due time and the lateness stays in the detail, so a growing delay updates
    // one row instead of adding more.
    if (chart->overdue && !chart->nextDue.empty()) {
      const auto due = ParseSQLTime(chart->nextDue);
      w.raises.push_back({.admission = id,
                          .kind = "vitals_due",
                          .priority = "due",
                          .key = fmt::format("vitals:{}:{}", id, chart->nextDue),
                          .title = "Vitals",
                          .detail = due ? fmt::format("due {} · {} late", clock12(*due), minutes(now - *due))
                                        : std::string("due")});
    }
  }
  for (const auto& d : medCharts_->DueAcrossWard(ctx, &log_, &w.unread)) {
    const auto due = ParseSQLTime(d.due);
    if (!due || *due > now) continue;
    // The key leaves out the priority, so a dose that becomes late keeps its row and Sweep moves
    // it from "due" to "medium".
    Raise r{.admission = d.admissionId,
            .kind = "dose",
            .priority = "due",
            .key = fmt::format("dose:{}:{}", d.orderId, d.due),
            .title = std::string(trimSpace(fmt::format("{} {} {}", d.drug, d.dose, d.route))),
            .detail = "due " + clock12(*due)};
    if (d.late) {
      r.priority = "medium";
      r.detail = fmt::format("due {} · {} late", clock12(*due), minutes(now - *due));
    }
    w.raises.push_back(std::move(r));
  }
  // Done last because the dose pass is also handed `unread`: a stay added there must lose the
  // vitals raises already made for it.
  std::erase_if(w.raises, [&](const Raise& r) { return w.unread.contains(r.admission); });
  return w;
}

void Alerts::Sweep(const Ctx& ctx) const {
  const auto now = clock_->now();
  const auto w = wanted(ctx, now);
  bool changed = false;
  // These views point into the strings of `w.raises`, so `w` must stay unchanged for as long as
  // the set is used.
  std::set<std::string_view> keys;
  for (const auto& r : w.raises) {
    keys.insert(r.key);
    // A cleared row found under the same key is left as it is: the same cause neither reopens it
    // nor adds another.
    const auto found = db_->Maybe(ctx, q::alert_by_key, r.key);
    if (!found) {
      try {
        db_->Exec(ctx, q::alert_insert, r.admission, r.kind, r.priority, r.key, r.title, r.detail, now);
      } catch (const std::exception& e) {
        throw wrap(e, "raising an alert");
      }
      changed = true;
    } else if (!found->cleared &&
               (found->priority != r.priority || found->title != r.title || found->detail != r.detail)) {
      db_->Exec(ctx, q::alert_update, r.priority, r.title, r.detail, found->id);
      changed = true;
    }
  }
  for (const auto& open : db_->All(ctx, q::alert_swept_open)) {
    // For an unread stay a missing key proves nothing, so its alert is kept until the chart can be
    // read again.
    if (keys.contains(open.sourceKey) || w.unread.contains(open.admissionId)) continue;
    if (db_->Exec(ctx, q::alert_clear, now, open.id).rowsAffected > 0) changed = true;
  }
  if (escalate(ctx, now)) changed = true;
  if (changed) publish(ctx, 0);
}

// Consultant 12 with 7 in charge is stored as "12,7"; when the two are the same, or nobody is in
// charge, just the consultant is named. The row is written before anyone is told, because List
// finds an alert for them through that text.
bool Alerts::escalate(const Ctx& ctx, Time now) const {
  const auto due = db_->All(ctx, q::alert_to_escalate, now - escalateAfter);
  for (const auto& a : due) {
    std::vector<std::int64_t> to{a.consultant};
    if (a.inCharge != 0 && a.inCharge != a.consultant) to.push_back(a.inCharge);
    if (db_->Exec(ctx, q::alert_escalate, now, fmt::format("{}", fmt::join(to, ",")), a.id).rowsAffected == 0)
      continue;  // another sweep escalated it meanwhile
    for (const auto id : to) publish(ctx, id);
  }
  return !due.empty();
}

// An id with no name found is left out, so "12,7" may give one name.
std::string Alerts::names(const Ctx& ctx, std::string_view ids) const {
  std::vector<std::string> out;
  for (const auto id : alertIds(ids))
    if (auto name = db_->Maybe<std::string>(ctx, q::alert_staff_name, id)) out.push_back(std::move(*name));
  return fmt::format("{}", fmt::join(out, " and "));
}

// Without `all`, a person gets just the alerts escalated to them. Those still waiting come first
// by rank, then the acknowledged or cleared ones in the query's order.
AlertList Alerts::List(const Ctx& ctx, std::int64_t staffId, bool all) const {
  AlertList out;
  std::vector<WardAlert> waiting, others;
  for (auto& r : db_->All(ctx, q::alert_list, clock_->now() - listedFor)) {
    if (!all && !namedIn(r.escalatedTo, staffId)) continue;
    const auto raised = ParseSQLTime(r.raisedAt);
    WardAlert a{.id = r.id,
                .admissionId = r.admissionId,
                .bed = std::move(r.bed),
                .patient = std::move(r.patient),
                .kind = std::move(r.kind),
                .priority = std::move(r.priority),
                .title = std::move(r.title),
                .detail = std::move(r.detail),
                .raisedAt = raised ? RFC3339(*raised) : std::string(),
                .acknowledgedBy = std::move(r.acknowledgedBy),
                .note = std::move(r.actionNote),
                .cleared = r.cleared};
    const bool acknowledged = r.acknowledgedAt.has_value();
    // A time that cannot be parsed still counts as acknowledged; just the shown time is missing.
    if (acknowledged)
      if (const auto at = ParseSQLTime(*r.acknowledgedAt)) a.acknowledgedAt = RFC3339(*at);
    // A high alert raised at 10:00 shows 10:05 here until it is acknowledged or escalated.
    if (a.priority == "high" && !acknowledged && !r.escalatedAt && raised)
      a.escalatesAt = RFC3339(*raised + escalateAfter);
    if (r.escalatedAt) a.escalated = names(ctx, r.escalatedTo);
    if (!a.cleared && !acknowledged) {
      ++out.open;
      if (a.priority == "high") ++out.high;
      waiting.push_back(std::move(a));
    } else {
      others.push_back(std::move(a));
    }
  }
  // The sort is stable, so alerts of equal rank keep the order the query gave them.
  std::stable_sort(waiting.begin(), waiting.end(),
                   [](const WardAlert& x, const WardAlert& y) { return alertRank(x.priority) < alertRank(y.priority); });
  out.alerts = std::move(waiting);
  std::move(others.begin(), others.end(), std::back_inserter(out.alerts));
  return out;
}

void Alerts::Acknowledge(const Ctx& ctx, std::int64_t alertId, std::string_view note, const Staff& by,
                         bool all) const {
  const auto text = std::string(trimSpace(note));
  const auto now = clock_->now();
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    const auto a = tx.Maybe(ctx, q::alert_for_acknowledging, alertId);
    // Whom List would not show it to may not silence it either.
    if (!a || (!all && !namedIn(a->escalatedTo, by.id))) throw Error(ErrNotFound);
    // A first acknowledgement is refused once the alert has cleared, but a note can still be added
    // to one acknowledged before that.
    if (!a->acknowledged) {
      if (a->cleared) throw refuse(ErrAlertDealtWith, 409);
      tx.Exec(ctx, q::alert_acknowledge, store::orNull(by.id), now, text, alertId);
      return;
    }
    // A repeat without a note has nothing to add, so it is refused.
    if (text.empty()) throw refuse(ErrAlertDealtWith, 409);
    // The first acknowledgement stands; a later one's note goes under it, signed.
    const auto line = fmt::format("{}, {}: {}", by.name, clock12(now), text);
    tx.Exec(ctx, q::alert_add_note, a->actionNote.empty() ? line : a->actionNote + "\n" + line, alertId);
  });
  // Comes after the transaction, so a refusal tells nobody and those told can read the new state.
  publish(ctx, 0);
}

}  // namespace sv::service
