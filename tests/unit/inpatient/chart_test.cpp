// The observation chart on both databases with the clinic's clock in the test's hand: when the
// next vitals set is due, the sets taken before the admission, fluids by chart day and shift with
// their refusals and strike-throughs, notes, the vitals frequency, and the board's scores.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/ctx.hpp"
#include "modules/inpatient/chart.hpp"
#include "modules/wards/admissions.hpp"
#include "store/db.hpp"
#include "support/both_databases.hpp"
#include "unit/inpatient/chart_fixture.hpp"

namespace sv::service {
namespace {

using sv::test::Backend;

// The inherited SetUp leaves `stay` open, admitted at 09:00 on 4 March, with the clock at 10:00 on
// 5 March. The times in the tests below are picked against those two moments, so moving either in
// the fixture changes which entries are accepted and which sets are due.
class ObservationChart : public test::ChartStays {
 protected:
  // A visit of the same patient outside the stay. Its token_date is fixed and has no part in the
  // tests; a set's time comes from the `at` given to vitals().
  std::int64_t otherVisit(const char* kind) {
    return db->InsertID(bound, "INSERT INTO visits (patient_id, token_date, kind) VALUES (?, '2026-03-01', ?)",
                        patientId, std::string(kind));
  }
  // AddIO's own result is dropped here, so a test that needs the id of an entry has to find it
  // through Get.
  std::string io(NewIO in) {
    return outcome([&] { charts->AddIO(bound, stay, in, by); });
  }
  // Newest by id, that is the last one written, whatever time the event carries.
  std::string lastEvent() {
    std::string text;
    db->QueryRow(bound, "SELECT text FROM stay_events WHERE admission_id = ? ORDER BY id DESC LIMIT 1", stay)
        .scan(text);
    return text;
  }
};

// The interval is the smaller of the score's and the ordered one, counted from the last set. A
// calm set gives 12 hours and an order of 6 beats it: 08:00 + 6 h = 14:00. Score 5 gives 1 hour,
// which beats the same order: due at 09:00.
TEST_P(ObservationChart, TheNextSetIsDueByTheLastScoreOrTheOrderedHoursWhicheverIsSooner) {
  struct Case {
    const char* name;
    // The loop below puts every set after the first at 08:10, so a case with three sets would have
    // two at the same minute.
    std::vector<test::VitalsSet> sets;  // taken at 08:00, 08:10, ...
    // 0 stands for no order, which leaves the interval to the score.
    int ordered;
    const char* now;
    double every;
    const char* nextDue;  // "" for none
    bool overdue;
  };
  // With no set there is nothing to count from: an order of 4 hours still shows as the interval,
  // but no due time follows and nothing is overdue.
  const Case cases[] = {
      {"no set, no order", {}, 0, "2026-03-05 10:00", 0, "", false},
      {"no set, ordered", {}, 4, "2026-03-05 10:00", 4, "", false},
      {"a normal set", {test::calm}, 0, "2026-03-05 10:00", 12, "2026-03-05 20:00", false},
      {"score 0 with 6 ordered", {test::calm}, 6, "2026-03-05 10:00", 6, "2026-03-05 14:00", false},
      {"score 5 with 6 ordered", {test::five}, 6, "2026-03-05 08:59", 1, "2026-03-05 09:00", false},
      {"a red pulse", {test::slowPulse}, 0, "2026-03-05 09:01", 1, "2026-03-05 09:00", true},
      {"score 7 at 29 minutes", {test::seven}, 0, "2026-03-05 08:29", 0.5, "2026-03-05 08:30", false},
      {"score 7 at 31 minutes", {test::seven}, 0, "2026-03-05 08:31", 0.5, "2026-03-05 08:30", true},
      {"the last set decides", {test::seven, test::calm}, 0, "2026-03-05 10:00", 12, "2026-03-05 20:10", false},
  };
  for (const auto& c : cases) {
    // All cases run on the one stay, so the sets and the order of the case before must be cleared
    // or they would decide this one.
    db->Exec(bound, "DELETE FROM vitals WHERE visit_id = ?", visit);
    db->Exec(bound, "UPDATE admissions SET vitals_every_hours = ? WHERE id = ?", c.ordered, stay);
    for (std::size_t i = 0; i < c.sets.size(); ++i)
      vitals(visit, "2026-03-05 08:" + std::string(i ? "10" : "00"), c.sets[i]);
    // The clock is set before Get because overdue is judged at the moment of reading: a set of
    // score 7 at 08:00 is due at 08:30, so 08:29 is in time and 08:31 overdue.
    now(c.now);
    const auto chart = charts->Get(bound, stay, "");
    // Comparing doubles exactly works here because 0.5 and the whole hours have exact binary
    // forms.
    EXPECT_EQ(chart.dueEveryHours, c.every) << c.name;
    EXPECT_EQ(chart.nextDue, *c.nextDue ? RFC3339(test::local(c.nextDue)) : "") << c.name;
    EXPECT_EQ(chart.overdue, c.overdue) << c.name;
    EXPECT_EQ(chart.everyHours, c.ordered) << c.name;
  }

  // A set of normal values scores 0, complete and low; a pulse of 35 after it 3, red.
  db->Exec(bound, "DELETE FROM vitals WHERE visit_id = ?", visit);
  vitals(visit, "2026-03-05 08:00", test::calm);
  const auto calm = charts->Get(bound, stay, "").vitals.front().news2;
  EXPECT_EQ(calm.score, 0);
  EXPECT_TRUE(calm.complete);
  EXPECT_EQ(calm.risk, "low");
  EXPECT_EQ(calm.everyHours, 12);
  vitals(visit, "2026-03-05 09:00", test::slowPulse);
  // The sets come oldest first, so back() is the 09:00 one.
  const auto red = charts->Get(bound, stay, "").vitals.back().news2;
  EXPECT_EQ(red.score, 3);
  EXPECT_TRUE(red.red);
  // The total of 3 comes from the pulse alone; a single red value lifts the risk from low to
  // low-medium and the interval to one hour.
  EXPECT_EQ(red.risk, "low-medium");

  // A closed stay has no next set and is never overdue.
  discharge();
  // The red set of 09:00 made the next one due at 10:00 on 5 March. A day later an open stay would
  // be overdue, so the empty answers below come from the discharge.
  now("2026-03-06 10:00");
  const auto closed = charts->Get(bound, stay, "");
  EXPECT_FALSE(closed.open);
  EXPECT_EQ(closed.nextDue, "");
  EXPECT_FALSE(closed.overdue);
}

// The window for other visits is the 48 hours before the admission at 09:00 on 4 March, so it
// opens at 09:00 on 2 March: the set of 10:00 that day is inside, the one of 08:00 outside.
TEST_P(ObservationChart, BeforeTheAdmissionShowsTheVisitAdmittedFromAndTwoDaysOfOthers) {
  const auto casualty = otherVisit("casualty");
  const auto op = otherVisit("op");
  // This link frees the casualty visit from the window; without it the set of 20 February would be
  // too old to show.
  db->Exec(bound, "UPDATE admissions SET from_visit_id = ? WHERE id = ?", casualty, stay);
  vitals(casualty, "2026-02-20 09:00", test::calm);  // long before, but the visit admitted from
  vitals(op, "2026-03-02 10:00", test::calm);        // 47 hours before
  vitals(op, "2026-03-02 08:00", test::five);        // 49 hours before
  // A set on another visit after the admission belongs to neither list: it is not before the stay,
  // and it is not the stay's own.
  vitals(op, "2026-03-04 09:01", test::seven);          // after the admission
  vitals(visit, "2026-03-04 10:00", test::calm);     // the stay's own
  const auto chart = charts->Get(bound, stay, "");
  ASSERT_EQ(chart.before.size(), 2u);
  // Oldest first, each with the kind of the visit it was taken on; the stay's own sets leave
  // `where` empty.
  EXPECT_EQ(chart.before[0].where, "casualty");
  EXPECT_EQ(chart.before[0].at, RFC3339(test::local("2026-02-20 09:00")));
  EXPECT_EQ(chart.before[1].where, "op");
  EXPECT_EQ(chart.before[1].at, RFC3339(test::local("2026-03-02 10:00")));
  ASSERT_EQ(chart.vitals.size(), 1u);
  EXPECT_EQ(chart.vitals[0].where, "");
  EXPECT_EQ(*chart.vitals[0].respRate, 16);
  EXPECT_EQ(*chart.vitals[0].onOxygen, false);
  EXPECT_EQ(chart.vitals[0].avpu, "A");
  // vitals() writes no pain score, and a value not taken stays unset instead of reading as 0.
  EXPECT_FALSE(chart.vitals[0].pain.has_value());
}

// Each refused entry has one fault, so the text shows which check caught it. The accepted ones at
// the end sit on the edges of the same checks.
TEST_P(ObservationChart, FluidsAreCheckedBeforeAnythingIsWritten) {
  now("2026-03-05 10:00");
  struct Case {
    NewIO in;
    std::string_view outcome;
  };
  // The route must fit the direction, and the direction is matched by case. With the clock at
  // 10:00 and the admission at 09:00, 10:02 is too late and 08:58 too early, while 10:01 and 08:59
  // pass below: one minute of grace at either end. A time with seconds is refused.
  const Case cases[] = {
      {{.direction = "in", .route = "urine", .ml = 100}, ErrIOKind.text},
      {{.direction = "In", .route = "oral", .ml = 100}, ErrIOKind.text},
      {{.direction = "out", .route = "iv", .ml = 100}, ErrIOKind.text},
      {{.direction = "in", .route = "oral", .ml = 0}, ErrIOAmount.text},
      {{.direction = "in", .route = "oral", .ml = 10001}, ErrIOAmount.text},
      {{.direction = "in", .route = "oral", .ml = 100, .at = "2026-03-05 10:02"}, ErrIOTime.text},
      {{.direction = "in", .route = "oral", .ml = 100, .at = "2026-03-04 08:58"}, ErrIOTime.text},
      {{.direction = "in", .route = "oral", .ml = 100, .at = "2026-03-05 09:00:00"}, ErrIOTime.text},
      {{.direction = "in", .route = "oral", .ml = 100, .at = "yesterday"}, ErrIOTime.text},
  };
  for (const auto& c : cases) EXPECT_EQ(io(c.in), c.outcome) << c.in.direction << " " << c.in.route << " " << c.in.at;
  // Starting at -1 keeps a count that was not read from passing as 0.
  std::int64_t rows = -1;
  db->QueryRow(bound, "SELECT COUNT(*) FROM intake_output").scan(rows);
  EXPECT_EQ(rows, 0);

  // 10000 ml is the largest amount taken and 1 ml the smallest; the time may be written with a T
  // or a space.
  EXPECT_EQ(io({.direction = "in", .route = "other", .ml = 10000}), "ok");
  EXPECT_EQ(io({.direction = "out", .route = "other", .ml = 1, .at = "2026-03-05T10:01"}), "ok");
  EXPECT_EQ(io({.direction = "in", .route = "iv", .ml = 5, .at = "2026-03-04 08:59"}), "ok");
}

// The entries are written out of time order, so the order in which they are listed has to come
// from their times.
TEST_P(ObservationChart, FluidsAreTotalledByChartDayAndShiftLeavingStruckEntriesOut) {
  // The built-in shifts: morning from 08:00, evening from 14:00, night from 20:00.
  now("2026-03-05 10:00");
  ASSERT_EQ(io({.direction = "in", .route = "iv", .ml = 500, .at = "2026-03-05 02:00", .note = " drip "}), "ok");
  ASSERT_EQ(io({.direction = "in", .route = "oral", .ml = 200, .at = "2026-03-04 09:00"}), "ok");
  ASSERT_EQ(io({.direction = "in", .route = "oral", .ml = 150, .at = "2026-03-04 15:00"}), "ok");
  ASSERT_EQ(io({.direction = "out", .route = "urine", .ml = 300, .at = "2026-03-04 21:00"}), "ok");
  // The entry to be struck. If it still counted, the evening's intake would be 1149 instead of
  // 150.
  ASSERT_EQ(io({.direction = "in", .route = "oral", .ml = 999, .at = "2026-03-04 16:00"}), "ok");
  ASSERT_EQ(io({.direction = "out", .route = "urine", .ml = 100, .at = "2026-03-05 09:00"}), "ok");

  // Now (10:00 on 5 March) is the chart day of 5 March; the 02:00 entry is on the 4th's night.
  auto chart = charts->Get(bound, stay, "not a day");
  // A day that does not read falls back to the current chart day.
  EXPECT_EQ(chart.io.day, "2026-03-05");
  EXPECT_EQ(chart.io.outMl, 100);
  EXPECT_EQ(chart.ioDays, (std::vector<std::string>{"2026-03-05", "2026-03-04"}));

  // Finds the entry by its amount, which no other entry of the day has.
  const auto mistaken = [&] {
    for (const auto& e : charts->Get(bound, stay, "2026-03-04").io.entries)
      if (e.ml == 999) return e.id;
    return std::int64_t{0};
  }();
  // A refused strike leaves the entry standing, which is why the next call with a real reason
  // succeeds.
  EXPECT_EQ(outcome([&] { charts->StrikeIO(bound, stay, mistaken, "  ", by); }), ErrIOWhy.text);
  EXPECT_EQ(outcome([&] { charts->StrikeIO(bound, stay, mistaken, "wrong patient's jug", by); }), "ok");
  EXPECT_EQ(outcome([&] { charts->StrikeIO(bound, stay, mistaken, "again", by); }), ErrIOStruck.text);
  const auto other = stays->Admit(bound, input(patient(), bed(1)), by).id;
  // An entry is looked up within its stay, and that comes before the check for an earlier strike:
  // this one is already struck, yet the answer is not found.
  EXPECT_EQ(outcome([&] { charts->StrikeIO(bound, other, mistaken, "why", by); }), "not found");

  chart = charts->Get(bound, stay, "2026-03-04");
  // `d` refers into `chart`, so `chart` must not be assigned again while `d` is in use.
  const auto& d = chart.io;
  EXPECT_EQ(d.day, "2026-03-04");
  ASSERT_EQ(d.shifts.size(), 3u);
  EXPECT_EQ(d.shifts[0].shift, "morning");
  EXPECT_EQ(d.shifts[0].in, (std::map<std::string, std::int64_t>{{"oral", 200}}));
  EXPECT_EQ(d.shifts[1].in, (std::map<std::string, std::int64_t>{{"oral", 150}}));
  EXPECT_EQ(d.shifts[1].inMl, 150);
  EXPECT_EQ(d.shifts[2].shift, "night");
  EXPECT_EQ(d.shifts[2].in, (std::map<std::string, std::int64_t>{{"iv", 500}}));
  EXPECT_EQ(d.shifts[2].out, (std::map<std::string, std::int64_t>{{"urine", 300}}));
  // 200 + 150 + 500 = 850 in; less 300 out leaves 550.
  EXPECT_EQ(d.inMl, 850);
  EXPECT_EQ(d.outMl, 300);
  EXPECT_EQ(d.balance, 550);
  // The struck entry drops out of the totals but stays in the list with its reason. The sixth
  // entry, 09:00 on 5 March, belongs to the next chart day.
  ASSERT_EQ(d.entries.size(), 5u);
  EXPECT_EQ(d.entries[0].at, RFC3339(test::local("2026-03-04 09:00")));
  EXPECT_EQ(d.entries.back().shift, "night");
  EXPECT_EQ(d.entries.back().note, "drip");
  EXPECT_EQ(d.entries[2].struckWhy, "wrong patient's jug");
  EXPECT_EQ(d.entries[2].struckBy, d.entries[2].by);

  // An ended stay takes no entry but a strike-through still goes in.
  discharge();
  EXPECT_EQ(io({.direction = "in", .route = "oral", .ml = 100}), ErrChartClosed.text);
  // Taken from the chart read before the discharge: the 09:00 entry, not struck yet.
  const auto standing = chart.io.entries[0].id;
  EXPECT_EQ(outcome([&] { charts->StrikeIO(bound, stay, standing, "charted twice", by); }), "ok");
}

// A correction is a note of its own that points at the first, so both stay on the chart, newest
// first.
TEST_P(ObservationChart, NotesAndTheVitalsFrequency) {
  now("2026-03-05 21:00");
  EXPECT_EQ(outcome([&] { charts->AddNote(bound, stay, " \n ", 0, by); }), ErrNoteText.text);
  EXPECT_EQ(outcome([&] { charts->AddNote(bound, stay, "Slept well", 0, by); }), "ok");
  auto notes = charts->Get(bound, stay, "").notes;
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].shift, "night");
  EXPECT_EQ(notes[0].day, "2026-03-05");
  const auto first = notes[0].id;
  const auto other = stays->Admit(bound, input(patient(), bed(1)), by).id;
  // The note being corrected must belong to the same stay.
  EXPECT_EQ(outcome([&] { charts->AddNote(bound, other, "Wrong bed", first, by); }), "not found");
  now("2026-03-06 07:00");  // still the night of the 5th's chart day
  EXPECT_EQ(outcome([&] { charts->AddNote(bound, stay, "Slept poorly, up at 3", first, by); }), "ok");
  notes = charts->Get(bound, stay, "").notes;
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].text, "Slept poorly, up at 3");
  EXPECT_EQ(*notes[0].corrects, first);
  EXPECT_EQ(notes[0].day, "2026-03-05");
  EXPECT_FALSE(notes[1].corrects.has_value());

  struct Case {
    std::int64_t hours;
    std::string_view outcome;
    const char* event;
  };
  // The order matters: 8 is the last value accepted, and the checks after the loop expect it to
  // stand. 0 hands the interval back to the score.
  const Case cases[] = {
      {25, ErrVitalsEvery.text, nullptr}, {-1, ErrVitalsEvery.text, nullptr},
      {0, "ok", "Vitals as the early-warning score says"}, {1, "ok", "Vitals every 1 hour"},
      {8, "ok", "Vitals every 8 hours"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { charts->SetVitalsEvery(bound, stay, c.hours, by); }), c.outcome) << c.hours;
    if (c.event) EXPECT_EQ(lastEvent(), c.event);
  }
  EXPECT_EQ(charts->Get(bound, stay, "").everyHours, 8);

  discharge();
  EXPECT_EQ(outcome([&] { charts->AddNote(bound, stay, "late note", 0, by); }), ErrChartClosed.text);
  EXPECT_EQ(outcome([&] { charts->SetVitalsEvery(bound, stay, 4, by); }), ErrChartClosed.text);
  // The refused change to 4 left the order as it was, and a closed stay can still be read.
  EXPECT_EQ(charts->Get(bound, stay, "").everyHours, 8);
  EXPECT_EQ(outcome([&] { charts->Get(bound, stay + 100, ""); }), "not found");
}

// Newest means the last row entered, not the latest recorded_at: the slow pulse of 08:00 is
// written second and gives 3, where the set of 09:00 would give 7.
TEST_P(ObservationChart, TheBoardScoresTheNewestSetOfEachOpenStay) {
  vitals(visit, "2026-03-05 09:00", test::seven);
  vitals(visit, "2026-03-05 08:00", test::slowPulse);  // entered later: the newest row, though taken earlier
  const auto other = stays->Admit(bound, input(patient(), bed(1)), by);
  (void)stays->Admit(bound, input(patient(), bed(2)), by);  // no vitals: not scored
  vitals(other.visitId, "2026-03-05 09:00", test::calm);
  auto scores = LatestScores(bound, *db);
  // Three stays are open, but the one without vitals has no entry at all, not a score of 0.
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores.at(stay).score, 3);
  EXPECT_EQ(scores.at(other.id).score, 0);
  discharge();
  scores = LatestScores(bound, *db);
  EXPECT_EQ(scores.count(stay), 0u);
  EXPECT_EQ(scores.size(), 1u);
}

// Each TEST_P above runs once per backend listed here; without this they would not run.
INSTANTIATE_TEST_SUITE_P(Databases, ObservationChart, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         sv::test::backendName);

}  // namespace
}  // namespace sv::service
