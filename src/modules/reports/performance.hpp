#pragma once
// How the clinic's doctors did over a period: their timetabled sessions against leave, how full
// the sessions they held were, waits, no-shows, follow-ups that came back, and what their work
// earned and cost in payouts, set against the period of the same length before. Everything is
// read afresh from the desk's records and the payout figures; nothing is kept.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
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

// Whole minutes, halves away from zero: the middle of the values (the mean of the two middle
// ones for an even count), and the value at the ninetieth percentile; 0 for none.
std::int64_t median(const std::vector<double>& minutes);
std::int64_t ninetieth(const std::vector<double>& minutes);

// At most one plain hint per doctor line, the first that holds: full sessions with long waits,
// sessions lost at short notice, then patients who booked and did not come.
std::vector<std::string> insights(const std::vector<DoctorRow>& doctors);

// The lines grouped by speciality ("General" for none), in byte order of the speciality.
std::vector<DoctorRow> specialityLines(const std::vector<DoctorRow>& doctors);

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

  const service::Analytics& analytics() const { return *analytics_; }

 private:
  store::DB* db_;
  const Appointments* appointments_;
  const Payouts* payouts_;
  const service::Analytics* analytics_;
  const Clock* clock_;
};

}  // namespace sv::service
