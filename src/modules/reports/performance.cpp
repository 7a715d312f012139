/*
 * Builds the doctors' report for a period: sessions planned, held and lost to leave, patients,
 * waits, missed bookings and money, with changes since the period before. `Doctors` runs `doctors`
 * once for each of the two periods, then derives the speciality lines and the insights from the
 * current rows and adds the follow-up figures. `doctors` first collects raw counts by row position
 * and works out medians and percentages only once every read is in. Capacity may be -1, meaning
 * there are no places to measure against, so it is tested before it is compared or summed.
 */
#include "modules/reports/performance.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/none.hpp"
#include "modules/desk/appointments.hpp"
#include "modules/reports/analytics.hpp"
#include "modules/reports/payouts.hpp"
#include "modules/reports/queries.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// A fixed 24 hours, so stepping from midnight to midnight relies on a local time whose clocks do
// not change.
constexpr std::chrono::hours kPerformanceDay{24};

// Halves away from zero, as every figure of the report is rounded.
std::int64_t roundedFigure(double v) { return static_cast<std::int64_t>(std::llround(v)); }

// "YYYY-MM-DD" seven days after the day, or "" when it does not read.
std::string weekAfter(const std::string& day) {
  auto start = startOfDay(day);
  return start ? localDay(*start + 7 * kPerformanceDay) : std::string();
}

}  // namespace

// A whole of zero or less gives 0 instead of dividing. Nothing caps the result: 25 patients in 20
// places is 125, and 1 of 8 rounds up from 12.5 to 13.
std::int64_t roundPercent(std::int64_t part, std::int64_t whole) {
  return whole > 0 ? roundedFigure(static_cast<double>(part) * 100.0 / static_cast<double>(whole)) : 0;
}

// Sorts a copy, so the caller's order stays. An even count takes the mean of the middle two: 5,
// 10, 20 and 41 give 15. No waits give 0.
std::int64_t median(const std::vector<double>& minutes) {
  if (minutes.empty()) return 0;
  auto sorted = minutes;
  std::sort(sorted.begin(), sorted.end());
  const auto n = sorted.size();
  return roundedFigure(n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2);
}

// Takes the value at a rank, without interpolating: for 12 waits 0.9 * 12 is 10.8, so the 11th
// smallest is the answer.
std::int64_t ninetieth(const std::vector<double>& minutes) {
  if (minutes.empty()) return 0;
  auto sorted = minutes;
  std::sort(sorted.begin(), sorted.end());
  auto at = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(sorted.size())));
  // Ranks count from 1, so the clamp keeps `at - 1` a valid index.
  at = std::clamp<std::size_t>(at, 1, sorted.size());
  return roundedFigure(sorted[at - 1]);
}

// Gives a doctor one sentence at most, the first test that holds winning, in the order of the
// rows. The floor of 10 bookings keeps small numbers quiet: 1 missed of 3 is 33% but says nothing.
std::vector<std::string> insights(const std::vector<DoctorRow>& doctors) {
  std::vector<std::string> out;
  for (const auto& d : doctors) {
    if (d.capacity >= 95 && d.waitMinutes >= 40)
      out.push_back(fmt::format("{} is full every session and patients wait {} minutes. A second session, or longer "
                                "appointments, would be worth asking about.",
                                d.name, d.waitMinutes));
    else if (d.shortNotice >= 3)
      out.push_back(fmt::format("{} of {}'s sessions were lost at short notice.", d.shortNotice, d.name));
    else if (d.noShow >= 15 && d.booked >= 10)
      out.push_back(fmt::format("{}% of {}'s booked patients did not come. A reminder the evening before may help.",
                                d.noShow, d.name));
  }
  return out;
}

// Adds up raw counts and pools the waits, then works the percentages out again, since averaging
// the doctors' own would weigh them wrongly. Two doctors with 10 patients in 20 places and 30 in
// 30 make 40 in 50, which is 80%, not 75%. The map returns the lines in order of name.
std::vector<DoctorRow> specialityLines(const std::vector<DoctorRow>& doctors) {
  std::map<std::string, DoctorRow> by;
  for (const auto& d : doctors) {
    const auto name = d.speciality.empty() ? std::string("General") : d.speciality;
    auto [it, added] = by.try_emplace(name);
    auto& s = it->second;
    if (added) s.name = s.speciality = name;
    s.sessionsHeld += d.sessionsHeld;
    s.sessionsPlanned += d.sessionsPlanned;
    s.patients += d.patients;
    s.new_ += d.new_;
    s.collectedPaise = s.collectedPaise + d.collectedPaise;
    s.paidOutPaise = s.paidOutPaise + d.paidOutPaise;
    s.keepsPaise = s.keepsPaise + d.keepsPaise;
    s.waits.insert(s.waits.end(), d.waits.begin(), d.waits.end());
    s.booked += d.booked;
    s.noShows += d.noShows;
    // In a speciality's row `limit` holds places over the whole period, not per session: a limit
    // of 20 over 6 sessions held adds 120.
    if (d.capacity >= 0 && d.limit > 0) s.limit += d.limit * d.sessionsHeld;
  }
  std::vector<DoctorRow> out;
  for (auto& [name, s] : by) {
    s.waitMinutes = median(s.waits);
    s.noShow = roundPercent(s.noShows, s.booked);
    s.capacity = s.limit > 0 ? roundPercent(s.patients, s.limit) : -1;
    out.push_back(std::move(s));
  }
  return out;
}

// Only addresses are kept, so all five objects must outlive this one.
Performance::Performance(store::DB& db, const Appointments& appointments, const Payouts& payouts,
                         const Analytics& analytics, const Clock& clock)
    : db_(&db), appointments_(&appointments), payouts_(&payouts), analytics_(&analytics), clock_(&clock) {}

// The earlier period is read without money or day records, because only its capacity and wait are
// compared.
DoctorsReport Performance::Doctors(const Ctx& ctx, std::int64_t doctorId, const Period& p) const {
  const auto [period, previous] = dashPeriods(p);
  const auto now = doctors(ctx, doctorId, true, period);
  const auto before = doctors(ctx, doctorId, false, previous);
  DoctorsReport r{.period = period.label,
                  .previous = previous.label,
                  .sessionsHeld = now.totals.sessionsHeld,
                  .sessionsPlanned = now.totals.sessionsPlanned,
                  .lostToLeave = now.totals.lostToLeave,
                  .shortNotice = now.totals.shortNotice,
                  .capacity = now.totals.capacity,
                  .waitMinutes = now.totals.waitMinutes};
  // Both sides need a real capacity: with -1 before and 80 now, the subtraction would report a
  // rise of 81.
  if (now.totals.capacity >= 0 && before.totals.capacity >= 0)
    r.capacityChange = now.totals.capacity - before.totals.capacity;
  // A median of 0 before may just mean no waits were recorded, so no change is worked out from it.
  if (before.totals.waitMinutes > 0) r.waitChange = now.totals.waitMinutes - before.totals.waitMinutes;
  std::tie(r.cameBack, r.followUpsDue) = cameBack(ctx, doctorId, period);
  r.specialities = specialityLines(now.doctors);
  r.insights = insights(now.doctors);
  r.doctors = now.doctors;
  return r;
}

DoctorLines Performance::doctors(const Ctx& ctx, std::int64_t doctorId, bool withMoneyAndDays,
                                 const Period& p) const {
  DoctorLines out;
  try {
    for (auto& d : db_->All(ctx, q::performance_doctors, doctorId, doctorId))
      out.doctors.push_back({.doctorId = d.id, .name = std::move(d.name), .speciality = std::move(d.speciality),
                             .limit = d.sessionLimit});
  } catch (const std::exception& e) {
    throw wrapf(e, "reading the doctors");
  }
  // Maps a doctor's id to a row position that `out.doctors` and `days` share, so rows must not be
  // added or reordered from here on.
  std::map<std::int64_t, std::size_t> index;
  for (std::size_t i = 0; i < out.doctors.size(); ++i) index[*out.doctors[i].doctorId] = i;

  // Sessions are counted up to today; a period running on past it plans nothing for days to come.
  const auto now = clock_->now();
  // An exclusive end, like `p.to`. When today is the 10th and the period runs on, it becomes the
  // midnight that begins the 11th, so today still counts whole.
  auto last = p.to;
  if (p.to > now) {
    if (auto today = startOfDay(localDay(now))) last = std::min(p.to, *today + kPerformanceDay);
  }
  // Hours that do not read plan nothing for the doctors who follow them; a failed read still fails.
  const auto hoursText = appointments_->ClinicHours(ctx);
  const auto hours = orNone(ctx, Logger(), "reading the clinic hours", {ErrClinicHours},
                            [&] { return ParseClinicHours(hoursText); })
                         .value_or(std::vector<Session>{});
  const auto weeks = appointments_->weekSessions(ctx);
  const auto leave = leavesBetween(ctx, localDay(p.from), localDay(last));

  // Each doctor's day records by day, for the days with a planned session.
  std::vector<std::map<std::string, DoctorDayStat>> days(out.doctors.size());
  static const std::vector<TimetableSession> noWeek;
  for (auto dayStart = p.from; dayStart < last; dayStart += kPerformanceDay) {
    const auto day = localDay(dayStart);
    const auto date = dateOf(day);
    for (std::size_t i = 0; i < out.doctors.size(); ++i) {
      auto& d = out.doctors[i];
      const auto w = weeks.find(*d.doctorId);
      const auto planned = sessionsOn(w == weeks.end() ? noWeek : w->second, hours, date);
      std::vector<std::string> parts;
      // Leave is at short notice when entered less than 24 hours before the day's midnight. For
      // the 10th, leave entered at 09:00 on the 9th is; at 23:00 on the 8th it is not. One such
      // span makes the whole day's loss short notice.
      bool shortNotice = false;
      if (auto l = leave.find(*d.doctorId); l != leave.end())
        for (const auto& span : l->second)
          if (span.from <= day && day <= span.to) {
            parts.push_back(span.part);
            shortNotice = shortNotice || span.created > dayStart - kPerformanceDay;
          }
      // All the day's leave is applied in one call and the loss is the difference, so overlapping
      // spans cannot count a session as lost twice.
      const auto held = static_cast<std::int64_t>(applyLeave(planned, parts).size());
      const auto plannedCount = static_cast<std::int64_t>(planned.size());
      d.sessionsPlanned += plannedCount;
      d.sessionsHeld += held;
      d.lostToLeave += plannedCount - held;
      if (shortNotice) d.shortNotice += plannedCount - held;
      if (plannedCount > 0) days[i][day] = {.day = day, .held = held, .planned = plannedCount};
    }
  }

  // Visits and bookings run to the period's own end, not to the shortened `last`.
  const auto firstDay = localDay(p.from), endDay = localDay(p.to);
  std::set<std::int64_t> countedNew;
  for (const auto& v : db_->All(ctx, q::performance_visits, firstDay, endDay, firstDay, endDay, doctorId, doctorId)) {
    auto at = index.find(v.doctorId);
    if (at == index.end()) continue;
    auto& d = out.doctors[at->second];
    ++d.patients;
    // The set spans all doctors, so a patient who sees two on their first day is new once, for
    // whichever visit is read first.
    if (v.firstDay && countedNew.insert(v.patientId).second) ++d.new_;
    auto dayStat = days[at->second].find(v.day);
    if (dayStat != days[at->second].end()) ++dayStat->second.patients;
    const auto arrived = ParseSQLTime(v.arrivedAt);
    const auto called = v.calledAt ? ParseSQLTime(*v.calledAt) : std::nullopt;
    // A visit with a missing time, or called no later than it arrived, adds no wait; a zero would
    // pull the median down.
    if (arrived && called && *called > *arrived) {
      const auto wait = std::chrono::duration<double, std::ratio<60>>(*called - *arrived).count();
      d.waits.push_back(wait);
      // A day keeps its longest wait in whole minutes, cut rather than rounded: 12.8 is held as
      // 12. Days without a planned session have no record to update.
      if (dayStat != days[at->second].end())
        dayStat->second.waitMinutes = std::max(dayStat->second.waitMinutes, static_cast<std::int64_t>(wait));
    }
  }
  for (const auto& b : db_->All(ctx, q::performance_bookings, firstDay, endDay, doctorId, doctorId)) {
    auto at = index.find(b.doctorId);
    if (at == index.end()) continue;
    out.doctors[at->second].booked += b.booked;
    out.doctors[at->second].noShows += b.noShows;
  }

  auto& t = out.totals;
  // Kept apart from the doctors' totals so that patients of a doctor with no limit or no sessions
  // held do not inflate the overall capacity.
  std::int64_t capacityPatients = 0, capacityPlaces = 0;
  std::map<std::int64_t, PayoutEarned> earnings;
  if (withMoneyAndDays && !out.doctors.empty()) {
    std::vector<std::int64_t> ids;
    for (const auto& d : out.doctors) ids.push_back(*d.doctorId);
    earnings = payouts_->EarnedBetweenEach(ctx, ids, p.from, p.to);
  }
  for (std::size_t i = 0; i < out.doctors.size(); ++i) {
    auto& d = out.doctors[i];
    d.waitMinutes = median(d.waits);
    d.noShow = roundPercent(d.noShows, d.booked);
    if (d.limit > 0 && d.sessionsHeld > 0) {
      d.capacity = roundPercent(d.patients, d.limit * d.sessionsHeld);
      capacityPatients += d.patients;
      capacityPlaces += d.limit * d.sessionsHeld;
    }
    if (withMoneyAndDays) {
      // `EarnedBetweenEach` makes an entry for every id it is given, so `at` finds each doctor,
      // even one who earned nothing.
      const auto& earned = earnings.at(*d.doctorId);
      d.collectedPaise = earned.collectedPaise;
      d.salaried = earned.salaried;
      d.noTerms = !earned.hasTerms;
      if (!earned.salaried) {
        d.paidOutPaise = earned.sharePaise;
        d.keepsPaise = earned.collectedPaise - earned.sharePaise;
      }
      for (auto& [day, stat] : days[i]) d.days.push_back(stat);
    }
    t.sessionsHeld += d.sessionsHeld;
    t.sessionsPlanned += d.sessionsPlanned;
    t.lostToLeave += d.lostToLeave;
    t.shortNotice += d.shortNotice;
    t.waits.insert(t.waits.end(), d.waits.begin(), d.waits.end());
  }
  // The median of every wait pooled, not of the doctors' medians.
  t.waitMinutes = median(t.waits);
  t.capacity = capacityPlaces > 0 ? roundPercent(capacityPatients, capacityPlaces) : -1;
  return out;
}

std::map<std::int64_t, std::vector<LeaveSpan>> Performance::leavesBetween(const Ctx& ctx, const std::string& from,
                                                                          const std::string& to) const {
  std::map<std::int64_t, std::vector<LeaveSpan>> out;
  // A creation time that does not read becomes the epoch, too early to count as short notice.
  for (auto& l : db_->All(ctx, q::performance_leave, from, to))
    out[l.doctorId].push_back({.from = std::move(l.fromDay),
                               .to = std::move(l.toDay),
                               .part = std::move(l.part),
                               .created = ParseSQLTime(l.createdAt).value_or(Time{})});
  return out;
}

// Returns the percentage who came back, then the number due. A review due on 2025-06-10 counts as
// kept up to and including 2025-06-17; one with no return stays in the number due.
std::pair<std::int64_t, std::int64_t> Performance::cameBack(const Ctx& ctx, std::int64_t doctorId,
                                                            const Period& p) const {
  std::int64_t due = 0, back = 0;
  for (const auto& f : db_->All(ctx, q::performance_follow_ups, localDay(p.from), localDay(p.to),
                                localDay(clock_->now()), doctorId, doctorId)) {
    ++due;
    const auto limit = weekAfter(f.reviewOn);
    // Days compare as text, and an empty string sorts before any date, so without the test a
    // patient who never returned would count as back.
    if (!limit.empty() && !f.backOn.empty() && f.backOn <= limit) ++back;
  }
  return {roundPercent(back, due), due};
}

}  // namespace sv::service
