// The doctors' report on a migrated database of each kind (Kolkata time): sessions against the
// timetable and leave, how full they were, waits, no-shows, new patients, follow-ups that came
// back and the payout figures; and the pure figures beneath it (median, ninetieth, hints). The
// services report's pure figures (targets read from settings, the cohort, dues by age, the
// unfinished packages' sentence) and the targets' all-or-nothing save.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "modules/billing/billing.hpp"
#include "modules/desk/appointments.hpp"
#include "modules/reports/analytics.hpp"
#include "modules/reports/payouts.hpp"
#include "modules/reports/performance.hpp"
#include "realtime/hub.hpp"
#include "store/settings.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

// Checks the doctors' and services' figures at two levels. The first tests feed tables of literal
// cases to free functions, with no database. The later ones use a fixture that writes timetable,
// leave, visit, booking and billing rows straight into the tables by SQL, then asks Performance
// for a report over a chosen period and compares its rows and totals. What counts as past or today
// depends on a fake clock that starts at a fixed noon, so the dates in the rows are chosen around
// it. The parameterised tests run once on SQLite and once on Postgres, so both must give the same
// figures.
TEST(PerformanceFigures, MedianAndNinetiethInWholeMinutesHalvesAwayFromZero) {
  struct Case {
    std::vector<double> minutes;
    std::int64_t median, ninetieth;
  } cases[] = {
      {{}, 0, 0},
      {{10, 20}, 15, 20},
      {{1, 2}, 2, 2},
      {{5, 1, 9}, 5, 9},
      {{7.5}, 8, 8},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 6, 9},         // the 9th smallest of ten
      {{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 6, 10},    // the 10th of eleven
      {{2.4, 2.6}, 3, 3},
  };
  // An even-sized list takes the mean of its two middle values before rounding: 1 and 2 give 1.5,
  // so 2, and the ten values give 5.5, so 6. The ninetieth is one of the list's own values, at the
  // rank nine tenths of the length rounded up: 11 values give 9.9, so the 10th. An empty list
  // gives 0 for both.
  for (const auto& c : cases) {
    const auto before = c.minutes;
    EXPECT_EQ(median(c.minutes), c.median) << c.minutes.size();
    EXPECT_EQ(ninetieth(c.minutes), c.ninetieth) << c.minutes.size();
    EXPECT_EQ(c.minutes, before);  // the caller's list is not reordered
  }
}

// Each rule is tried at its edge. The full-session hint needs both 95% capacity and a 40-minute
// wait, so 94% with 60 minutes or 120% with 39 gives nothing. Short notice needs 3 lost sessions,
// and the no-show hint 15%. The first row meets the conditions of all three and still yields just
// the capacity hint.
TEST(PerformanceFigures, AtMostOneHintPerDoctorTheFirstThatHolds) {
  struct Case {
    // The designated fields must follow the order in which DoctorRow declares them. Fields left
    // out keep the defaults of that type, and the expected hints count on those defaults setting
    // off no rule.
    DoctorRow row;
    std::vector<std::string> hints;
  } cases[] = {
      {{.name = "Dr Full", .shortNotice = 3, .capacity = 95, .noShow = 50, .waitMinutes = 40, .booked = 20},
       {"Dr Full is full every session and patients wait 40 minutes. A second session, or longer appointments, "
        "would be worth asking about."}},
      {{.name = "Dr Full", .capacity = 94, .waitMinutes = 60}, {}},
      {{.name = "Dr Full", .capacity = 120, .waitMinutes = 39}, {}},
      {{.name = "Dr Away", .shortNotice = 3, .noShow = 50, .booked = 20},
       {"3 of Dr Away's sessions were lost at short notice."}},
      {{.name = "Dr Away", .shortNotice = 2}, {}},
      {{.name = "Dr Miss", .noShow = 15, .booked = 20},
       {"15% of Dr Miss's booked patients did not come. A reminder the evening before may help."}},
      {{.name = "Dr Miss", .noShow = 14, .booked = 20}, {}},
      {{.name = "Dr Miss", .noShow = 30, .booked = 9}, {}},
  };
  // The list holds one doctor, so the expected hints are either empty or a single sentence. A 30%
  // no-show rate on 9 bookings stays silent because so few bookings prove little, while 20
  // bookings are enough.
  for (const auto& c : cases) EXPECT_EQ(insights({c.row}), c.hints) << c.row.name;
}

// Doctors are grouped by speciality, and an empty speciality goes under General. ENT sorts before
// General although the General doctor stands between the two ENT ones in the input.
TEST(PerformanceFigures, SpecialitiesInByteOrderWithTheirOwnCapacity) {
  const std::vector<DoctorRow> doctors = {
      {.name = "Dr B", .speciality = "ENT", .sessionsHeld = 2, .patients = 15, .capacity = 75, .limit = 10,
       .waits = {10}, .booked = 4, .noShows = 1},
      {.name = "Dr A", .speciality = "", .sessionsHeld = 0, .patients = 3, .capacity = -1, .limit = 10},
      {.name = "Dr C", .speciality = "ENT", .sessionsHeld = 1, .patients = 5, .capacity = -1, .limit = 0,
       .waits = {20, 30}, .booked = 4, .noShows = 0},
  };
  // The ENT line is worked out again from the pooled rows, not averaged from the doctors' own
  // percentages. Its wait is the median of 10, 20 and 30, so 20, and its no-shows are 1 of 4 + 4
  // bookings, 12.5%, so 13.
  const auto lines = specialityLines(doctors);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(std::tie(lines[0].name, lines[0].speciality), std::make_tuple("ENT", "ENT"));
  // A line for a speciality stands for several doctors, so it carries no doctor's id.
  EXPECT_FALSE(lines[0].doctorId.has_value());
  // All twenty patients over the places of the one doctor with a capacity.
  EXPECT_EQ(std::make_tuple(lines[0].sessionsHeld, lines[0].patients, lines[0].capacity, lines[0].waitMinutes,
                            lines[0].noShow),
            std::make_tuple(3, 20, 100, 20, 13));
  // A capacity of -1 means there is none to state, which differs from 0%. No-shows over no
  // bookings come out as 0 instead of dividing by zero.
  EXPECT_EQ(std::make_tuple(lines[1].name, lines[1].capacity, lines[1].noShow), std::make_tuple("General", -1, 0));
}

// Rounding goes away from zero on both sides: 3 of 40 is 7.5%, so 8, and -1 of 8 is -12.5%, so
// -13. A whole of zero or less gives 0 whatever the part.
TEST(ServiceFigures, PercentsInWholeNumbersHalvesAwayFromZero) {
  struct Case {
    std::int64_t part, whole, percent;
  } cases[] = {{3, 40, 8}, {1, 8, 13}, {300, 1000, 30}, {700, 1000, 70}, {0, 0, 0}, {5, 0, 0}, {5, -10, 0}, {-1, 8, -13}};
  for (const auto& c : cases) EXPECT_EQ(roundPercent(c.part, c.whole), c.percent) << c.part << "/" << c.whole;
}

// The entire text must be a decimal number, with an optional single plus sign and leading zeros
// allowed. Spaces are not trimmed, and a fraction or exponent rejects the text outright instead of
// being cut short. The largest 64-bit value is accepted, and one more yields nothing instead of
// wrapping round.
TEST(ServiceFigures, AStoredTargetIsAWholeNumberAboveZeroOrNothing) {
  struct Case {
    std::string setting;
    std::optional<std::int64_t> minutes;
  } cases[] = {
      {"240", 240},  {"+45", 45},     {"007", 7},     {"0", {}},   {"-5", {}},   {"-0", {}},
      {"x", {}},     {"", {}},        {"+", {}},      {" 30", {}}, {"30 ", {}},  {"3.5", {}},
      {"1e3", {}},   {"+-5", {}},     {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(targetMinutes(c.setting), c.minutes) << c.setting;
}

// Both ends move back by 90 calendar days, not three months, so 1 April falls on 1 January in 2025
// but on 2 January in the leap year 2024.
TEST(ServiceFigures, TheCohortIsThePeriodNinetyCalendarDaysBack) {
  struct Case {
    std::string from, to;  // the period's days, both included
    std::string cohortFrom, cohortTo, label;
  } cases[] = {
      // A common year: 1 April up to 1 May is 1 January up to 31 January.
      {"2025-04-01", "2025-04-30", "2025-01-01", "2025-01-31", "1 Jan to 30 Jan"},
      {"2024-04-01", "2024-04-30", "2024-01-02", "2024-02-01", "2 Jan to 31 Jan"},  // 29 February
      {"2026-06-03", "2026-07-02", "2026-03-05", "2026-04-04", "5 Mar to 3 Apr"},
      {"2026-03-02", "2026-03-03", "2025-12-02", "2025-12-04", "2 Dec to 3 Dec"},
  };
  for (const auto& c : cases) {
    // The present moment is set after the periods in the table, so none of them reaches into the
    // future. The cohort's end is exclusive: cohort.to is the midnight after the last day, which
    // is why the label stops one day before the expected cohortTo.
    const auto cohort = cohortOf(ResolvePeriod("custom", c.from, c.to, test::at("2026-12-01 06:30:00")));
    EXPECT_EQ(std::make_tuple(localDay(cohort.from), localDay(cohort.to), cohort.label),
              std::make_tuple(c.cohortFrom, c.cohortTo, c.label))
        << c.from;
    // The start must be a local midnight exactly, since comparing the day texts alone would not
    // notice a shift of some hours.
    EXPECT_EQ(cohort.from, midnight(cohort.from)) << c.from;
  }
}

// Part days are dropped before the band is chosen: 30 days and 23 hours is still 30 days, band 0,
// and 31 full days begin band 1. Bands 2 and 3 begin at 61 and 91 days. A month that has not begun
// yet, a day ahead here, falls in band 0.
TEST(ServiceFigures, DuesAreBandedByWholeDaysSinceTheMonthBegan) {
  const Time february = *startOfDay("2026-02-01");
  using std::chrono::hours;
  struct Case {
    hours since;
    std::size_t band;
  } cases[] = {{hours(-24), 0},          {hours(0), 0},           {hours(30 * 24 + 23), 0}, {hours(31 * 24), 1},
               {hours(60 * 24 + 23), 1}, {hours(61 * 24), 2},     {hours(90 * 24 + 23), 2}, {hours(91 * 24), 3},
               {hours(400 * 24), 3}};
  for (const auto& c : cases) EXPECT_EQ(ageBand(february, february + c.since), c.band) << c.since.count();
}

// The piece with the highest count is named, and a tie goes to the first name in byte order, where
// capitals come before small letters. The two numbers are independent: one unfinished package may
// wait for three pieces at once, and the sentence still says 1 unfinished.
TEST(ServiceFigures, TheUnfinishedSentenceNamesThePieceMostWaitedFor) {
  struct Case {
    std::int64_t left;
    std::map<std::string, std::int64_t> waiting;
    std::string sentence;
  } cases[] = {
      {3, {{"Lipid profile", 1}, {"CBC", 2}}, "3 unfinished: 2 waiting for the CBC"},
      {2, {{"Urine routine", 1}, {"ECG", 1}}, "2 unfinished: 1 waiting for the ECG"},  // a tie: byte order
      {2, {{"ecg", 1}, {"ECG", 1}}, "2 unfinished: 1 waiting for the ECG"},
      {1, {{"Chest X-ray", 1}, {"CBC", 1}, {"Lipid profile", 1}}, "1 unfinished: 1 waiting for the CBC"},
  };
  for (const auto& c : cases) EXPECT_EQ(unfinishedSentence(c.left, c.waiting), c.sentence);
}

using test::Backend;

// Tuesday 10 March 2026, noon in Kolkata.
const Time kPerformanceNow = test::at("2026-03-10 06:30:00");

// Sets up the services behind the report and offers small helpers that insert rows directly, so a
// test can state a past day, an arrival time or a leave's creation time that the services would
// otherwise take from the present.
class PerformanceTest : public test::BothDatabases {
 protected:
  // The services are built in order of need: each is handed those made before it, so moving a line
  // up would dereference an empty pointer.
  void SetUp() override {
    BothDatabases::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone. Without this
    // check the code below would run on a database that may never have been opened.
    if (IsSkipped() || HasFatalFailure()) return;
    hub = std::make_unique<realtime::Hub>(Logger{});
    billing = std::make_unique<Billing>(*db, *hub);
    reception = std::make_unique<Reception>(*db, *hub, *billing);
    appointments = std::make_unique<Appointments>(*db, *hub, *reception, clock);
    payouts = std::make_unique<Payouts>(*db, clock);
    analytics = std::make_unique<Analytics>(*db);
    performance = std::make_unique<Performance>(*db, *appointments, *payouts, *analytics, clock);
    // A hosted clinic's owner is registered as practising; here only the doctors a test adds see patients.
    db->Exec(bound, "UPDATE staff SET practises = 0 WHERE id = ?", staff);
  }

  // Adds a doctor and returns the new id. A limit of 0 sets no number of places per session, so
  // the doctor's capacity reads -1. Passing a context in `on` writes the row for that clinic; null
  // means the fixture's own.
  std::int64_t doctor(const std::string& name, const std::string& speciality = "", std::int64_t limit = 0,
                      const Ctx* on = nullptr) {
    return db->InsertID(on ? *on : bound,
                        "INSERT INTO staff (name, role, pin_hash, speciality, session_limit) VALUES (?, 'doctor', 'x', "
                        "?, ?)",
                        name, speciality, limit);
  }
  // Adds one weekly timetable entry. Weekday 1 is Monday and 5 is Friday, and the hours are
  // clinic-local texts.
  void session(std::int64_t doctorId, int weekday, const std::string& starts, const std::string& ends) {
    db->Exec(bound, "INSERT INTO doctor_sessions (doctor_id, weekday, starts, ends) VALUES (?, ?, ?, ?)", doctorId,
             weekday, starts, ends);
  }
  // Records leave for a single day, either the morning or the whole day. `createdAt` is a UTC
  // text, and the length of notice is measured from it to the start of the local day, so tests
  // must allow for the 5:30 difference.
  void leave(std::int64_t doctorId, const std::string& day, const std::string& part, const std::string& createdAt,
             bool removed = false) {
    db->Exec(bound,
             "INSERT INTO doctor_leave (doctor_id, from_day, to_day, part, created_at, removed_at) "
             "VALUES (?, ?, ?, ?, ?, ?)",
             doctorId, day, day, part, createdAt,
             removed ? std::optional<std::string>("2026-02-27 00:00:00") : std::nullopt);
  }
  // Returns a new patient each time. The code comes from the shared counter, so no two patients of
  // a test have the same one.
  std::int64_t patient(const Ctx* on = nullptr) {
    return db->InsertID(on ? *on : bound, "INSERT INTO patients (code, name) VALUES (?, 'Meena')",
                        "P-" + std::to_string(++made));
  }
  // A visit of the day; arrival and call are stored UTC texts.
  std::int64_t visit(std::int64_t patientId, std::int64_t doctorId, const std::string& day,
                     const std::string& arrived = "2026-03-02 04:00:00",
                     std::optional<std::string> called = std::nullopt, const std::string& status = "closed",
                     const std::string& kind = "op", const Ctx* on = nullptr) {
    return db->InsertID(on ? *on : bound,
                        "INSERT INTO visits (patient_id, token_date, doctor_id, arrived_at, called_at, status, kind) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?)",
                        patientId, day, doctorId, arrived, called, status, kind);
  }
  // Books a fresh patient without adding a visit, so bookings change the no-show figures and leave
  // the patient count alone. The token number comes from the same counter as the patient codes, so
  // tokens do not repeat.
  void booking(std::int64_t doctorId, const std::string& day, const std::string& status) {
    db->Exec(bound,
             "INSERT INTO appointments (patient_id, doctor_id, day, slot, token_no, status) VALUES (?, ?, ?, '', ?, ?)",
             patient(), doctorId, day, ++made, status);
  }
  // Doctor id 0 asks for every doctor. Both days are included, and the period is resolved against
  // the fixed noon, not the fake clock, so a test that moves the clock has to call Doctors itself.
  DoctorsReport report(const std::string& from, const std::string& to) {
    return performance->Doctors(bound, 0, ResolvePeriod("custom", from, to, kPerformanceNow));
  }
  // Finds a doctor's row by name. The result points into the report passed in, so that report must
  // be kept in a variable and not be reassigned while the row is in use.
  static const DoctorRow& line(const DoctorsReport& r, const std::string& name) {
    for (const auto& d : r.doctors)
      if (d.name == name) return d;
    // Marks the test as failed without stopping it, then returns some other row because a
    // reference has to refer to something.
    ADD_FAILURE() << name << " is not in the report";
    return r.doctors.front();
  }

  // Members are destroyed in reverse order of declaration, so the clock outlives the services
  // built on it and each service goes before the ones it was given. Keep new members in order of
  // dependence.
  test::FakeClock clock{kPerformanceNow};
  std::unique_ptr<realtime::Hub> hub;
  std::unique_ptr<Billing> billing;
  std::unique_ptr<Reception> reception;
  std::unique_ptr<Appointments> appointments;
  std::unique_ptr<Payouts> payouts;
  std::unique_ptr<Analytics> analytics;
  std::unique_ptr<Performance> performance;
  // Shared by patient codes and booking tokens, and grows through the whole test, so numbers are
  // unique but not consecutive within either use.
  int made = 0;
};

// Monday 2 March 2026 begins at 2026-03-01 18:30 UTC.
TEST_P(PerformanceTest, LeaveRemovesSessionsAndShortNoticeIsUnderADayBefore) {
  // Dr Split's morning leave removes the 09:00 session and leaves the evening one. Dr Long's
  // single session runs from 10:00 to 16:00, past the morning, so morning leave does not cancel
  // it.
  const auto split = doctor("Dr Split"), long_ = doctor("Dr Long"), away = doctor("Dr Away");
  session(split, 1, "09:00", "13:00");
  session(split, 1, "17:00", "20:00");
  session(long_, 1, "10:00", "16:00");
  session(away, 1, "09:00", "13:00");
  leave(split, "2026-03-02", "morning", "2026-02-28 19:30:00");  // 23 hours before the day
  leave(long_, "2026-03-02", "morning", "2026-02-28 17:30:00");
  leave(long_, "2026-03-02", "day", "2026-03-01 18:00:00", true);  // taken back
  leave(away, "2026-03-02", "day", "2026-02-28 17:30:00");         // 25 hours before

  const auto r = report("2026-03-02", "2026-03-02");
  // Planned counts the sessions before leave is taken off, so planned equals held plus lost in
  // each row. Lost and short notice part ways for Dr Away: 25 hours' notice still loses the
  // session but is not short.
  struct Want {
    std::string name;
    std::int64_t planned, held, lost, shortNotice;
  } wants[] = {{"Dr Split", 2, 1, 1, 1}, {"Dr Long", 1, 1, 0, 0}, {"Dr Away", 1, 0, 1, 0}};
  for (const auto& w : wants) {
    const auto& d = line(r, w.name);
    EXPECT_EQ(std::make_tuple(d.sessionsPlanned, d.sessionsHeld, d.lostToLeave, d.shortNotice),
              std::make_tuple(w.planned, w.held, w.lost, w.shortNotice))
        << w.name;
    ASSERT_EQ(d.days.size(), 1u) << w.name;
    EXPECT_EQ(std::make_tuple(d.days[0].day, d.days[0].planned, d.days[0].held),
              std::make_tuple("2026-03-02", w.planned, w.held));
  }
  // The clinic's totals are the sums of the three rows: 2 + 1 + 1 planned and 1 + 1 + 0 held.
  EXPECT_EQ(std::make_tuple(r.sessionsPlanned, r.sessionsHeld, r.lostToLeave, r.shortNotice),
            std::make_tuple(4, 2, 2, 1));
  EXPECT_EQ(r.period, "2 Mar to 2 Mar 2026");
}

TEST_P(PerformanceTest, SessionsStopAtTodayVisitsRunOnAndUnreadableHoursPlanNothing) {
  // Dr Hours has no timetable of his own, so the clinic's hours stand in for one and give a
  // session on each day. Dr Week has an entry and follows that alone.
  appointments->SetClinicHours(bound, "09:00-13:00");
  const auto hours = doctor("Dr Hours"), week = doctor("Dr Week");
  session(week, 5, "09:00", "13:00");  // Fridays only
  const auto p = patient();
  visit(p, hours, "2026-03-14");
  booking(hours, "2026-03-14", "no_show");
  booking(hours, "2026-03-13", "arrived");
  booking(hours, "2026-03-13", "cancelled");

  // Monday 9 to Sunday 15 March, asked on Tuesday: sessions of Monday and Tuesday only.
  auto r = report("2026-03-09", "2026-03-15");
  const auto& h = line(r, "Dr Hours");
  // Monday and Tuesday make 2 sessions, yet Saturday's visit and the bookings of Friday and
  // Saturday count although those days are still ahead. The cancelled booking is left out, so 1
  // no-show of 2 bookings is 50%.
  EXPECT_EQ(std::make_tuple(h.sessionsPlanned, h.patients, h.booked, h.noShow), std::make_tuple(2, 1, 2, 50));
  EXPECT_EQ(h.days.size(), 2u);
  EXPECT_EQ(line(r, "Dr Week").sessionsPlanned, 0);  // Friday has not come

  // The text goes straight into the settings, not through SetClinicHours. Hours that cannot be
  // read must plan no session instead of failing the report, and doctors with their own timetable
  // are untouched.
  store::putSetting(bound, *db, "appointments.hours", "after lunch");
  // Assigning the new report ends the life of the rows that `h` refers to, so rows are looked up
  // again from here on.
  r = report("2026-03-02", "2026-03-08");
  EXPECT_EQ(line(r, "Dr Hours").sessionsPlanned, 0);
  EXPECT_EQ(line(r, "Dr Week").sessionsPlanned, 1);
}

TEST_P(PerformanceTest, CapacityWaitsNewPatientsNoShowsAndTheirHints) {
  // Dr Full holds two sessions on each of two days with 10 places each, 40 in all. The 38 patients
  // below make 95%, exactly the edge of the capacity hint.
  const auto full = doctor("Dr Full", "ENT", 10), miss = doctor("Dr Miss", "", 0), away = doctor("Dr Away");
  for (int weekday : {1, 2}) {
    session(full, weekday, "09:00", "13:00");
    session(full, weekday, "17:00", "20:00");
  }
  session(away, 1, "09:00", "11:00");
  session(away, 1, "11:00", "13:00");
  session(away, 1, "17:00", "20:00");
  leave(away, "2026-03-02", "day", "2026-03-01 17:30:00");  // an hour before the day

  // 38 patients over Monday and Tuesday, each called 40 minutes after arriving; the first of them
  // also sees Dr Miss that first day, and counts as new once.
  std::int64_t first = 0;
  for (int i = 0; i < 38; ++i) {
    const auto p = patient();
    if (i == 0) first = p;
    const bool monday = i < 20;
    visit(p, full, monday ? "2026-03-02" : "2026-03-03", monday ? "2026-03-02 04:00:00" : "2026-03-03 04:00:00",
          monday ? "2026-03-02 04:40:00" : "2026-03-03 04:40:00");
  }
  // The arrival is an hour later than the same patient's visit to Dr Full, so the patient counts
  // as new there and Dr Miss shows 1 patient and 0 new.
  visit(first, miss, "2026-03-02", "2026-03-02 05:00:00", "2026-03-02 05:10:00");
  // Neither this cancelled visit nor the casualty one below may count. Each has a patient of its
  // own, so counting either would move the 38 patients and the 95% checked further down.
  visit(patient(), full, "2026-03-02", "2026-03-02 04:00:00", std::nullopt, "cancelled");
  visit(patient(), full, "2026-03-02", "2026-03-02 04:00:00", std::nullopt, "closed", "casualty");
  // 3 no-shows of 20 bookings is exactly 15%, the edge of the no-show hint.
  for (int i = 0; i < 20; ++i) booking(miss, "2026-03-02", i < 3 ? "no_show" : "arrived");

  const auto r = report("2026-03-02", "2026-03-03");
  const auto& f = line(r, "Dr Full");
  EXPECT_EQ(std::make_tuple(f.sessionsHeld, f.patients, f.new_, f.capacity, f.waitMinutes),
            std::make_tuple(4, 38, 38, 95, 40));
  ASSERT_EQ(f.days.size(), 2u);
  EXPECT_EQ(std::make_tuple(f.days[0].patients, f.days[0].waitMinutes, f.days[1].patients),
            std::make_tuple(20, 40, 18));
  const auto& m = line(r, "Dr Miss");
  EXPECT_EQ(std::make_tuple(m.patients, m.new_, m.capacity, m.noShow, m.waitMinutes), std::make_tuple(1, 0, -1, 15, 10));
  EXPECT_EQ(line(r, "Dr Away").shortNotice, 3);

  // Only Dr Full has a capacity; the clinic's median wait is over all 39 waits.
  EXPECT_EQ(std::make_tuple(r.capacity, r.waitMinutes), std::make_tuple(95, 40));
  // The hints come in order of the doctors' names, not in the order they were added, which was
  // Full, Miss, Away.
  EXPECT_EQ(*r.insights, (std::vector<std::string>{
                             "3 of Dr Away's sessions were lost at short notice.",
                             "Dr Full is full every session and patients wait 40 minutes. A second session, or "
                             "longer appointments, would be worth asking about.",
                             "15% of Dr Miss's booked patients did not come. A reminder the evening before may help.",
                         }));
  // Dr Miss and Dr Away have no speciality, so both fall under General.
  ASSERT_EQ(r.specialities->size(), 2u);
  EXPECT_EQ((*r.specialities)[0].name, "ENT");
  EXPECT_EQ((*r.specialities)[1].name, "General");
  // The week before held no session: no change is claimed.
  EXPECT_EQ(std::make_tuple(r.capacityChange, r.waitChange), std::make_tuple(0, 0));
  EXPECT_EQ(r.previous, "Previous 2 Mar to 3 Mar 2026");
}

// A patient is new on the first day they came at all, whatever the kind of visit, before the
// period or in it; a cancelled visit is not a day they came.
TEST_P(PerformanceTest, NewPatientsByTheirFirstDayEverNotTheirFirstInThePeriod) {
  const auto rao = doctor("Dr Rao");
  const auto before = patient(), afterCancel = patient(), twice = patient(), casualty = patient();
  visit(before, rao, "2026-02-20");
  visit(before, rao, "2026-03-02");
  visit(afterCancel, rao, "2026-02-20", "2026-02-20 04:00:00", std::nullopt, "cancelled");
  visit(afterCancel, rao, "2026-03-02");
  visit(twice, rao, "2026-03-02");
  visit(twice, rao, "2026-03-03");
  visit(casualty, rao, "2026-02-25", "2026-02-25 04:00:00", std::nullopt, "closed", "casualty");
  visit(casualty, rao, "2026-03-03");

  const auto r = report("2026-03-02", "2026-03-03");
  // Patients counts visits, so the one who came on both days adds 2 and the total is 5. New are
  // the patient whose earlier visit was cancelled and the one who came twice, counted once. An
  // earlier casualty visit does make a patient known.
  const auto& d = line(r, "Dr Rao");
  EXPECT_EQ(std::make_tuple(d.patients, d.new_), std::make_tuple(5, 2));
}

TEST_P(PerformanceTest, AgainstThePreviousPeriodAndFollowUpsBackWithinAWeek) {
  const auto rao = doctor("Dr Rao", "", 2);
  session(rao, 1, "09:00", "13:00");
  // Monday 23 Feb: one session, 1 patient of 2 places, a 10-minute wait.
  visit(patient(), rao, "2026-02-23", "2026-02-23 04:00:00", "2026-02-23 04:10:00");
  // Monday 2 March: 2 patients and the follow-up back on Tuesday, of 2 places; a 25-minute wait.
  visit(patient(), rao, "2026-03-02", "2026-03-02 04:00:00", "2026-03-02 04:25:00");
  // If this zero counted as a wait, the median of 0 and 25 would be 13 instead of the 25 expected
  // below.
  visit(patient(), rao, "2026-03-02", "2026-03-02 04:00:00", "2026-03-02 04:00:00");  // called on arrival: no wait

  // Reviews due 3 March (back on the 11th, 8 days late) and 6 March (back early, on the 3rd);
  // one due on the 12th is after today.
  const auto late = patient(), early = patient(), future = patient();
  // The consultation hangs on a visit of 20 February, before both weeks compared below, so it adds
  // nothing to their patients or waits.
  auto consult = [&](std::int64_t p, const std::string& review) {
    const auto v = visit(p, rao, "2026-02-20");
    db->Exec(bound, "INSERT INTO consultations (visit_id, doctor_id, review_on) VALUES (?, ?, ?)", v, rao, review);
  };
  consult(late, "2026-03-03");
  consult(early, "2026-03-06");
  consult(future, "2026-03-12");
  visit(late, rao, "2026-03-11");
  visit(early, rao, "2026-03-03");
  // Today moves on to the 11th, so the late patient's return has happened while the review due on
  // the 12th is still ahead.
  clock.set(test::at("2026-03-11 06:30:00"));

  const auto r = performance->Doctors(bound, 0, ResolvePeriod("custom", "2026-02-27", "2026-03-12", clock.now()));
  // Coming back early counts as coming back, and 8 days late does not, so 1 of the 2 reviews due
  // gives 50%.
  EXPECT_EQ(std::make_tuple(r.followUpsDue, r.cameBack), std::make_tuple(2, 50));
  // Asking for one doctor makes the report's own figures his. The week had 3 visits for 2 places,
  // 150%, against 1 of 2, 50%, the week before, so the change is 100 percentage points. The wait
  // went from 10 to 25 minutes, a change of 15.
  const auto week = performance->Doctors(bound, rao, ResolvePeriod("custom", "2026-03-02", "2026-03-08", clock.now()));
  EXPECT_EQ(std::make_tuple(week.capacity, week.capacityChange, week.waitMinutes, week.waitChange),
            std::make_tuple(150, 100, 25, 15));
}

TEST_P(PerformanceTest, MoneyFromThePayoutTermsAndNoneForTheSalaried) {
  const auto share = doctor("Dr Share"), salaried = doctor("Dr Salary"), none = doctor("Dr None");
  // The share is in basis points: 7000 of 10000 is 70%, so of the 1000 paise collected 700 is paid
  // out and 300 kept. The line applies to items whose category is consultation, as on the bills
  // below.
  const auto rule = db->InsertID(bound, "INSERT INTO payout_rules (doctor_id, starts_on) VALUES (?, '2026-01-01')", share);
  db->Exec(bound,
           "INSERT INTO payout_rule_lines (rule_id, category, kind, share_bp) VALUES (?, 'consultation', 'share', 7000)",
           rule);
  db->Exec(bound, "INSERT INTO payout_rules (doctor_id, starts_on, salaried) VALUES (?, '2026-01-01', 1)", salaried);
  for (auto [who, fee] : {std::pair{share, 1000}, std::pair{salaried, 500}, std::pair{none, 300}}) {
    const auto p = patient();
    // The bill names no doctor itself. The visit it points to is what ties the money to one.
    const auto v = visit(p, who, "2026-03-02");
    const auto bill = db->InsertID(bound,
                                   "INSERT INTO invoices (number, patient_id, visit_id, status, subtotal_paise, "
                                   "total_paise, paid_at) VALUES (?, ?, ?, 'paid', ?, ?, '2026-03-02 05:00:00')",
                                   "IN-" + std::to_string(v), p, v, fee, fee);
    db->Exec(bound,
             "INSERT INTO invoice_items (invoice_id, description, category, unit_price_paise, amount_paise) "
             "VALUES (?, 'Consultation', 'consultation', ?, ?)",
             bill, fee, fee);
  }
  const auto r = report("2026-03-02", "2026-03-02");
  // A salaried doctor shows what was collected but 0 for both paid out and kept, since no share is
  // worked out for him. A doctor without terms is flagged, and the clinic keeps the whole 300.
  struct Want {
    std::string name;
    std::int64_t collected, paidOut, keeps;
    bool salaried, noTerms;
  } wants[] = {{"Dr Share", 1000, 700, 300, false, false},
               {"Dr Salary", 500, 0, 0, true, false},
               {"Dr None", 300, 0, 300, false, true}};
  for (const auto& w : wants) {
    const auto& d = line(r, w.name);
    EXPECT_EQ(std::make_tuple(d.collectedPaise.value(), d.paidOutPaise.value(), d.keepsPaise.value(), d.salaried,
                              d.noTerms),
              std::make_tuple(w.collected, w.paidOut, w.keeps, w.salaried, w.noTerms))
        << w.name;
  }
}

TEST_P(PerformanceTest, NoDoctorsHereWhateverAnotherClinicHolds) {
  // Passing &b puts the doctor, the patient and the visit in the other clinic, while the report
  // below is asked for with the fixture's own context.
  otherClinic([&](const Ctx& b) {
    const auto theirs = doctor("Dr Elsewhere", "ENT", 10, &b);
    visit(patient(&b), theirs, "2026-03-02", "2026-03-02 04:00:00", "2026-03-02 04:30:00", "closed", "op", &b);
  });
  const auto r = report("2026-03-02", "2026-03-08");
  // The encoded text is checked because empty lists must appear as [] and not be null or missing.
  // Capacity is -1 with nobody to measure, while the changes and waits are 0.
  const auto body = json::encode(r);
  for (const char* part : {"\"doctors\":[]", "\"specialities\":[]", "\"insights\":[]", "\"capacity\":-1",
                           "\"capacityChange\":0", "\"waitMinutes\":0"})
    EXPECT_NE(body.find(part), std::string::npos) << part << " in " << body;
}

// A write that fails part way keeps none of the targets sent with it, and is no refusal.
TEST_P(PerformanceTest, TargetsAreSavedAllOrNone) {
  // Stored before the trigger exists, so there is an earlier usg value that the failed save must
  // not replace.
  performance->SetTurnaroundTargets(bound, {{"usg", 30}});
  if (GetParam() == Backend::SQLite) {
    db->Exec(ctx,
             "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'turnaround.xray' "
             "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  } else {
    // The trigger raises an error for the xray key and returns NEW for the others, which lets
    // those rows be written. That way the save fails part way and not at its start.
    hosted->super->Exec(ctx, "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                             "'BEGIN IF NEW.key = ''turnaround.xray'' THEN RAISE EXCEPTION ''disk full''; END IF; "
                             "RETURN NEW; END'");
    hosted->super->Exec(ctx, "CREATE TRIGGER refuse BEFORE INSERT ON settings FOR EACH ROW EXECUTE FUNCTION refuse()");
  }
  try {
    performance->SetTurnaroundTargets(bound, {{"lab", 90}, {"usg", 45}, {"xray", 30}});
    ADD_FAILURE() << "the failed write was taken as saved";
  } catch (const Error& e) {
    // The message names the target whose write failed. A full disk is a fault of the system and
    // not a refusal of what the user sent, so isRefusal must be false.
    EXPECT_TRUE(std::string_view(e.what()).starts_with("saving the xray target: ")) << e.what();
    EXPECT_FALSE(isRefusal(e));
  }
  std::vector<std::int64_t> minutes;
  for (const auto& t : performance->TurnaroundTargets(bound)) minutes.push_back(t.minutes);
  // The 30 is the usg target saved at the start. Neither the 90 nor the 45 sent along with the
  // failed xray write has stayed.
  EXPECT_EQ(minutes, (std::vector<std::int64_t>{240, 480, 60, 30}));
}

// Runs each TEST_P above once per database, with backendName giving the readable suffix of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Databases, PerformanceTest, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

}  // namespace
}  // namespace sv::service
