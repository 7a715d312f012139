#pragma once
// How the clinic's doctors did over a period: their timetabled sessions against leave, how full
// the sessions they held were, waits, no-shows, follow-ups that came back, and what their work
// earned and cost in payouts, set against the period of the same length before. And how its
// services did: lab and radiology turnaround against the clinic's targets, rejected samples, panic
// calls, health-check packages, payment modes, company dues and new patients who came back.
// Everything is read afresh from the other subsystems' records; only the targets are kept, as
// settings.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"
#include "domain/period.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

class Appointments;
class Payouts;
class Analytics;

// One day of one doctor with at least one planned session.
struct DoctorDayStat {
  std::string day;
  std::int64_t held = 0;
  std::int64_t planned = 0;
  std::int64_t patients = 0;
  std::int64_t waitMinutes = 0;  // the day's longest wait, cut toward zero
};
BOOST_DESCRIBE_STRUCT(DoctorDayStat, (), (day, held, planned, patients, waitMinutes))

// One doctor's line; the same record carries a speciality's line and the clinic totals.
struct DoctorRow {
  Optional<std::int64_t> doctorId;  // absent on a speciality line
  std::string name;
  std::string speciality;
  std::int64_t sessionsHeld = 0;
  std::int64_t sessionsPlanned = 0;
  std::int64_t lostToLeave = 0;
  std::int64_t shortNotice = 0;
  std::int64_t patients = 0;
  std::int64_t new_ = 0;
  std::int64_t capacity = -1;  // percent of session places used; -1 when it cannot be worked out
  std::int64_t noShow = 0;
  std::int64_t waitMinutes = 0;
  Paise collectedPaise;
  Paise paidOutPaise;
  Paise keepsPaise;
  bool salaried = false;
  bool noTerms = false;
  Omit<std::vector<DoctorDayStat>> days;

  // Not sent. Patients one session takes (0 is no limit); on a speciality line the places of its
  // doctors with a capacity.
  std::int64_t limit = 0;
  std::vector<double> waits;  // minutes with fractions
  std::int64_t booked = 0;    // appointments that ended arrived or no-show
  std::int64_t noShows = 0;
};
BOOST_DESCRIBE_STRUCT(DoctorRow, (),
                      (doctorId, name, speciality, sessionsHeld, sessionsPlanned, lostToLeave, shortNotice, patients,
                       new_, capacity, noShow, waitMinutes, collectedPaise, paidOutPaise, keepsPaise, salaried,
                       noTerms, days))

struct DoctorsReport {
  std::string period;
  std::string previous;
  std::int64_t sessionsHeld = 0;
  std::int64_t sessionsPlanned = 0;
  std::int64_t lostToLeave = 0;
  std::int64_t shortNotice = 0;
  std::int64_t capacity = -1;
  std::int64_t capacityChange = 0;
  std::int64_t waitMinutes = 0;
  std::int64_t waitChange = 0;
  std::int64_t cameBack = 0;
  std::int64_t followUpsDue = 0;
  std::vector<DoctorRow> doctors;
  // Null on a doctor's own report, a list (perhaps empty) on the owner's.
  std::optional<std::vector<DoctorRow>> specialities;
  std::optional<std::vector<std::string>> insights;
};
BOOST_DESCRIBE_STRUCT(DoctorsReport, (),
                      (period, previous, sessionsHeld, sessionsPlanned, lostToLeave, shortNotice, capacity,
                       capacityChange, waitMinutes, waitChange, cameBack, followUpsDue, doctors, specialities,
                       insights))

// One stretch of a doctor's leave, both days included; `created` is the zero time when the
// stored time does not read.
struct LeaveSpan {
  std::string from;
  std::string to;
  std::string part;  // "day", "morning" or "evening"
  Time created{};
};

// The rows the report reads.
struct PerformanceDoctor {
  std::int64_t id = 0;
  std::string name;
  std::string speciality;
  std::int64_t sessionLimit = 0;
};
BOOST_DESCRIBE_STRUCT(PerformanceDoctor, (), (id, name, speciality, sessionLimit))

struct PerformanceLeave {
  std::int64_t doctorId = 0;
  std::string fromDay;
  std::string toDay;
  std::string part;
  std::string createdAt;
};
BOOST_DESCRIBE_STRUCT(PerformanceLeave, (), (doctorId, fromDay, toDay, part, createdAt))

// An outpatient visit with its times as stored text and whether its day is the patient's first.
struct PerformanceVisit {
  std::int64_t doctorId = 0;
  std::string day;
  std::int64_t patientId = 0;
  std::string arrivedAt;
  std::optional<std::string> calledAt;
  bool firstDay = false;
};
BOOST_DESCRIBE_STRUCT(PerformanceVisit, (), (doctorId, day, patientId, arrivedAt, calledAt, firstDay))

struct PerformanceBookings {
  std::int64_t doctorId = 0;
  std::int64_t booked = 0;
  std::int64_t noShows = 0;
};
BOOST_DESCRIBE_STRUCT(PerformanceBookings, (), (doctorId, booked, noShows))

// A review date and the day the patient next saw that doctor ("" when not yet).
struct PerformanceFollowUp {
  std::string reviewOn;
  std::string backOn;
};
BOOST_DESCRIBE_STRUCT(PerformanceFollowUp, (), (reviewOn, backOn))

// A doctor's lines and the clinic totals of one period.
struct DoctorLines {
  std::vector<DoctorRow> doctors;  // by name
  DoctorRow totals;
};

// part × 100 ÷ whole as a whole number, halves away from zero; 0 when the whole is not above 0.
std::int64_t roundPercent(std::int64_t part, std::int64_t whole);

// Whole minutes, halves away from zero: the middle of the values (the mean of the two middle
// ones for an even count), and the value at the ninetieth percentile; 0 for none.
std::int64_t median(const std::vector<double>& minutes);
std::int64_t ninetieth(const std::vector<double>& minutes);

// At most one plain hint per doctor line, the first that holds: full sessions with long waits,
// sessions lost at short notice, then patients who booked and did not come.
std::vector<std::string> insights(const std::vector<DoctorRow>& doctors);

// The lines grouped by speciality ("General" for none), in byte order of the speciality.
std::vector<DoctorRow> specialityLines(const std::vector<DoctorRow>& doctors);

// One of the four services with a turnaround target; `service` is its label, under which the
// report files its measures.
struct TurnaroundTarget {
  std::string key;
  std::string service;
  std::int64_t minutes = 0;
};
BOOST_DESCRIBE_STRUCT(TurnaroundTarget, (), (key, service, minutes))

// The targets a clinic has not set, in the order the report lists them.
extern const std::array<TurnaroundTarget, 4> turnaroundDefaults;

// A stored target's minutes: a decimal whole number above 0 with an optional sign and nothing
// else; nothing otherwise (the default holds).
std::optional<std::int64_t> targetMinutes(std::string_view setting);

struct Turnaround {
  std::string key;
  std::string service;
  std::int64_t done = 0;
  std::int64_t medianMinutes = 0;
  std::int64_t ninetyMinutes = 0;
  std::int64_t targetMinutes = 0;
};
BOOST_DESCRIBE_STRUCT(Turnaround, (), (key, service, done, medianMinutes, ninetyMinutes, targetMinutes))

struct PackageStat {
  std::string name;
  std::int64_t sold = 0;
  std::int64_t finished = 0;
  std::int64_t tookMinutes = 0;  // median from payment to the last piece done, over the finished lines
  Omit<std::string> unfinished;  // names the piece most waited for
};
BOOST_DESCRIBE_STRUCT(PackageStat, (), (name, sold, finished, tookMinutes, unfinished))

// A package sold in the period with work still to do.
struct UnfinishedCheck {
  std::string package;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string patientCode;
  std::string phone;
  std::string paidOn;                // local "YYYY-MM-DD"; "" when the stored time does not read
  std::vector<std::string> missing;  // in the order met
};
BOOST_DESCRIBE_STRUCT(UnfinishedCheck, (), (package, patientId, patientName, patientCode, phone, paidOn, missing))

// What one company owes, by age: 0 to 30 days, 31 to 60, 61 to 90 and over 90.
struct Aging {
  std::string payer;
  std::vector<Paise> bandsPaise = std::vector<Paise>(4);
  Paise totalPaise;
};
BOOST_DESCRIBE_STRUCT(Aging, (), (payer, bandsPaise, totalPaise))

struct ServicesReport {
  std::string period;
  std::optional<std::vector<Turnaround>> turnaround;  // null when nothing was measured
  std::int64_t rejectedPercent = 0;
  std::int64_t samples = 0;
  std::int64_t criticalCalls = 0;
  std::int64_t criticalWithin = -1;  // longest whole minutes from the analyser's result to the call
  std::vector<PackageStat> packages;
  std::vector<UnfinishedCheck> unfinished;  // oldest payment first
  std::vector<TurnaroundTarget> targets;
  std::map<std::string, std::int64_t> modes;  // payment mode to its percent of the takings
  std::vector<Aging> owed;                    // by company name
  std::int64_t new_ = 0;
  std::map<std::string, std::int64_t> sources;  // referral kind to its new patients
  std::int64_t cameBack = 0;                    // percent of the cohort's new patients
  std::string cohort;
};
BOOST_DESCRIBE_STRUCT(ServicesReport, (),
                      (period, turnaround, rejectedPercent, samples, criticalCalls, criticalWithin, packages,
                       unfinished, targets, modes, owed, new_, sources, cameBack, cohort))

// The rows the services report reads.
struct TurnaroundRow {
  std::string target;  // the key of the target it is measured against
  std::string releasedAt;
  std::string doneAt;
};
BOOST_DESCRIBE_STRUCT(TurnaroundRow, (), (target, releasedAt, doneAt))

struct SampleCounts {
  std::int64_t samples = 0;
  std::int64_t rejected = 0;
};
BOOST_DESCRIBE_STRUCT(SampleCounts, (), (samples, rejected))

// A panic-value call and the latest analyser run of its sample received at or before it.
struct CriticalCallRow {
  std::string toldAt;
  std::optional<std::string> runAt;
};
BOOST_DESCRIBE_STRUCT(CriticalCallRow, (), (toldAt, runAt))

struct PackageLineRow {
  std::int64_t lineId = 0;
  std::string description;
  std::string paidAt;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string patientCode;
  std::string phone;
};
BOOST_DESCRIBE_STRUCT(PackageLineRow, (), (lineId, description, paidAt, patientId, patientName, patientCode, phone))

// An order or a study made from a package line.
struct PackagePieceRow {
  std::int64_t lineId = 0;
  std::string description;
  bool done = false;
  std::optional<std::string> doneAt;
  std::int64_t study = 0;  // 1 for a study; with `piece`, the id, what the rows are ordered by
  std::int64_t piece = 0;
};
BOOST_DESCRIBE_STRUCT(PackagePieceRow, (), (lineId, description, done, doneAt, study, piece))

// A company's paid bills of one account month and what it has sent for that month.
struct AccountMonthRow {
  std::string payer;
  std::string month;
  Paise billed;
  Paise received;
};
BOOST_DESCRIBE_STRUCT(AccountMonthRow, (), (payer, month, billed, received))

// The new patients of ninety days earlier whom the report follows up: the period moved back 90
// calendar days, labelled by its first and last day ("5 Mar to 3 Apr").
struct Cohort {
  Time from{};
  Time to{};
  std::string label;
};
Cohort cohortOf(const Period& p);

// The band of an amount owed since the local midnight `since`: 0 for 0 to 30 whole days, 1 for 31
// to 60, 2 for 61 to 90, 3 for more.
std::size_t ageBand(Time since, Time now);

// "3 unfinished: 2 waiting for the CBC": the lines left and the piece most of them wait for (a tie
// goes to the description first in byte order).
std::string unfinishedSentence(std::int64_t left, const std::map<std::string, std::int64_t>& waiting);

class Performance {
 public:
  Performance(store::DB& db, const Appointments& appointments, const Payouts& payouts, const Analytics& analytics,
              const Clock& clock = systemClock);

  // The period against the one before it; doctor 0 is every doctor, another id that doctor alone.
  DoctorsReport Doctors(const Ctx& ctx, std::int64_t doctorId, const Period& p) const;
  // The doctor lines of a period; money and day lists only when asked.
  DoctorLines doctors(const Ctx& ctx, std::int64_t doctorId, bool withMoneyAndDays, const Period& p) const;
  // The leave not taken back that touches the days from `from` up to, not including, `to`.
  std::map<std::int64_t, std::vector<LeaveSpan>> leavesBetween(const Ctx& ctx, const std::string& from,
                                                               const std::string& to) const;
  // The percent of follow-ups due in the period (up to today) that came back, and how many were due.
  std::pair<std::int64_t, std::int64_t> cameBack(const Ctx& ctx, std::int64_t doctorId, const Period& p) const;

  // The four turnaround targets in force, in the table's order.
  std::vector<TurnaroundTarget> TurnaroundTargets(const Ctx& ctx) const;
  // Every entry checked first, in the byte order of its key (the first wrong one is refused),
  // then all saved in one transaction; the other targets keep their settings.
  void SetTurnaroundTargets(const Ctx& ctx, const std::map<std::string, std::int64_t>& minutes) const;
  ServicesReport Services(const Ctx& ctx, const Period& p) const;
  // The health-check packages paid for from `from` up to `to` (stored times): `packages` and
  // `unfinished`.
  void packages(const Ctx& ctx, ServicesReport& r, const std::string& from, const std::string& to) const;
  // What the companies on account owe now: `owed`.
  void aging(const Ctx& ctx, ServicesReport& r) const;

  const service::Analytics& analytics() const { return *analytics_; }

 private:
  store::DB* db_;
  const Appointments* appointments_;
  const Payouts* payouts_;
  const service::Analytics* analytics_;
  const Clock* clock_;
};

}  // namespace sv::service
