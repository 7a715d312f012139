// The medicine chart on both databases with the clinic's clock in the test's hand: the states of
// a day's slots at their edges, orders that end, change and stop, every refusal of a mark, two
// marks at once, the ward's doses due, the treatment text and the stay heading.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ctx.hpp"
#include "modules/inpatient/heading.hpp"
#include "modules/inpatient/medchart.hpp"
#include "modules/wards/admissions.hpp"
#include "store/db.hpp"
#include "support/both_databases.hpp"
#include "unit/wards/stays_fixture.hpp"

namespace sv::service {
namespace {

using sv::test::Backend;

// A clinic minute, "YYYY-MM-DD HH:MM" in the local zone.
Time local(const std::string& minute) { return *localMinute(minute); }

// The fixture has the same name as the service's chart type and hides it inside this namespace, so
// the type has to be written service::MedChart.
class MedChart : public test::WardStays {
 protected:
  void SetUp() override {
    WardStays::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so this one has to stop
    // for itself.
    if (IsSkipped()) return;
    // The service shares the fixture's clock, so now() moves the time it judges slots and marks
    // by.
    charts = std::make_unique<MedCharts>(*db, &hub, clock);
    stay = admitted(0);
  }

  // A stay admitted at 05:30 on 3 March, the clock at 10:00 on 5 March.
  std::int64_t admitted(int bedIndex) {
    // Every call puts the clock back to 10:00 on 5 March, so a test that admits a second stay
    // should set its own time afterwards. The admission is moved back by hand because Admit runs
    // at the clock's time.
    clock.set(local("2026-03-05 10:00"));
    const auto s = stays->Admit(bound, input(patient(), bed(bedIndex)), by);
    db->Exec(bound, "UPDATE admissions SET admitted_at = ? WHERE id = ?", local("2026-03-03 05:30"), s.id);
    return s.id;
  }
  void now(const std::string& minute) { clock.set(local(minute)); }
  // Fills in a blank route and dose, so a refusal of either cannot be tested through this helper.
  // A stayId of 0 means the fixture's stay. Unlike give(), it lets a refusal through as an
  // exception.
  std::int64_t order(NewMedOrder in, std::int64_t stayId = 0) {
    if (in.route.empty()) in.route = "oral";
    if (in.dose.empty()) in.dose = "1 tab";
    return charts->Order(bound, stayId ? stayId : stay, in, by);
  }
  // 06:00 and 18:00 from the morning after the admission.
  std::int64_t twiceDaily() {
    return order({.drug = "Tab. Paracetamol", .kind = "scheduled", .times = {"06:00", "18:00"},
                  .startsAt = "2026-03-03 06:00"});
  }
  std::string give(std::int64_t orderId, GiveDose in) {
    return outcome([&] { charts->Give(bound, stay, orderId, in, by); });
  }
  // A slot's due time in the form the chart answers with. It is also what a mark sends back to
  // name its slot, so the tests use it both as expectation and as input.
  static std::string due(const std::string& minute) { return RFC3339(local(minute)); }
  // Tells not found by the error itself and not by its text; false both when `f` succeeds and when
  // it fails in another way.
  static bool isNotFound(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return is(e, ErrNotFound);
    }
    return false;
  }
  static std::string outcome(const std::function<void()>& f) {
    try {
      f();
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // The reference points into `c`, so the chart must outlive it: keep it in a variable, or finish
  // with the order within the same expression. An order that is absent from the day, or listed
  // under `earlier`, throws.
  const MedOrder& current(const service::MedChart& c, std::int64_t id) {
    const auto o = std::find_if(c.orders.begin(), c.orders.end(), [&](const MedOrder& x) { return x.id == id; });
    if (o == c.orders.end()) throw std::runtime_error("order " + std::to_string(id) + " is not current");
    return *o;
  }
  // Needs an order whose slots are set, since the optional is read without a check. An order under
  // `earlier` has none.
  std::vector<std::string> slotTimes(const MedOrder& o) {
    std::vector<std::string> out;
    for (const auto& s : *o.slots) out.push_back(s.time);
    return out;
  }
  // Newest by id, so it must be read straight after the action whose event is wanted.
  std::string lastEvent() {
    std::string text;
    db->QueryRow(bound, "SELECT text FROM stay_events WHERE admission_id = ? ORDER BY id DESC LIMIT 1", stay)
        .scan(text);
    return text;
  }

  std::unique_ptr<MedCharts> charts;
  std::int64_t stay = 0;
};

// Nothing is marked between the readings, so the state changes with the clock alone.
TEST_P(MedChart, ASlotsStateFollowsTheClockToItsEdges) {
  const auto id = twiceDaily();
  struct Case {
    const char* now;
    const char* day;
    const char* state;  // of the 18:00 slot
  };
  // A slot at 18:00 opens an hour before, at 17:00, and is due up to and including 18:30. From
  // 18:31 it is late for the rest of its day, and once the day is over it is missed.
  const Case cases[] = {
      {"2026-03-05 16:59", "2026-03-05", "upcoming"}, {"2026-03-05 17:00", "2026-03-05", "due"},
      {"2026-03-05 18:30", "2026-03-05", "due"},      {"2026-03-05 18:31", "2026-03-05", "late"},
      {"2026-03-05 23:59", "2026-03-05", "late"},     {"2026-03-06 00:01", "2026-03-05", "missed"},
      {"2026-03-05 10:00", "2026-03-06", "upcoming"},
  };
  for (const auto& c : cases) {
    now(c.now);
    const auto chart = charts->Get(bound, stay, c.day);
    const auto& o = current(chart, id);
    ASSERT_EQ(slotTimes(o), (std::vector<std::string>{"06:00", "18:00"})) << c.now;
    EXPECT_EQ((*o.slots)[1].state, c.state) << c.now << " on " << c.day;
    EXPECT_EQ((*o.slots)[1].due, due(std::string(c.day) + " 18:00"));
  }

  // A day that does not read shows today.
  now("2026-03-05 10:00");
  auto chart = charts->Get(bound, stay, "x");
  EXPECT_EQ(chart.day, "2026-03-05");
  EXPECT_TRUE(chart.today);
  EXPECT_TRUE(chart.open);
  // The day the order starts counts as day 1: from 3 March, the 5th is day 3.
  EXPECT_EQ(current(chart, id).dayOf, 3);

  // Once the stay is over every unmarked slot is missed, even one still to come.
  db->Exec(bound, "UPDATE admissions SET discharged_at = ? WHERE id = ?", local("2026-03-05 09:00"), stay);
  chart = charts->Get(bound, stay, "2026-03-05");
  EXPECT_FALSE(chart.open);
  EXPECT_EQ((*current(chart, id).slots)[1].state, "missed");
}

// An order shows the slots that fall between its start and its end, both taken to the minute, so
// its first and last days may be partial.
TEST_P(MedChart, AnOrderThatRunsOutOrIsChangedLeavesTheChartOnItsDay) {
  // One day from 10:00: the next day only its slots before 10:00, then under `earlier`.
  const auto oneDay = order({.drug = "Inj. Ceftriaxone", .dose = "1 g", .route = "iv", .kind = "scheduled",
                             .times = {"06:00", "18:00"}, .startsAt = "2026-03-05 10:00", .days = 1});
  EXPECT_TRUE(charts->Get(bound, stay, "2026-03-04").orders.empty());
  // The 06:00 slot of this day lies before the start at 10:00.
  EXPECT_EQ(slotTimes(current(charts->Get(bound, stay, "2026-03-05"), oneDay)), std::vector<std::string>{"18:00"});
  const auto next = charts->Get(bound, stay, "2026-03-06");
  EXPECT_EQ(slotTimes(current(next, oneDay)), std::vector<std::string>{"06:00"});
  // The one day runs from 10:00 to 10:00, but dayOf counts calendar days, so it reads 2 here.
  EXPECT_EQ(current(next, oneDay).dayOf, 2);
  auto after = charts->Get(bound, stay, "2026-03-07");
  ASSERT_EQ(after.earlier.size(), 1u);
  EXPECT_EQ(after.earlier[0].id, oneDay);
  // Under `earlier` an order is listed without any slots or marks of the day.
  EXPECT_FALSE(after.earlier[0].slots.has_value());
  EXPECT_FALSE(after.earlier[0].given.has_value());

  // A change from tomorrow 08:00 keeps the old slots until then.
  const auto old = twiceDaily();
  // The new order takes over at 08:00 on the 6th. The old one keeps its 06:00 slot that morning
  // and loses the 18:00 one, and the new one brings 20:00.
  const auto changed = order({.drug = "Tab. Paracetamol", .dose = "2 tab", .kind = "scheduled",
                              .times = {"20:00"}, .startsAt = "2026-03-06 08:00", .replaces = old});
  EXPECT_EQ(lastEvent(), "Changed Tab. Paracetamol 1 tab oral to Tab. Paracetamol 2 tab oral");
  EXPECT_EQ(slotTimes(current(charts->Get(bound, stay, "2026-03-05"), old)),
            (std::vector<std::string>{"06:00", "18:00"}));
  // The new order is not on the chart before the day it starts, so current() finds nothing and
  // throws.
  EXPECT_THROW(current(charts->Get(bound, stay, "2026-03-05"), changed), std::runtime_error);
  const auto tomorrow = charts->Get(bound, stay, "2026-03-06");
  EXPECT_EQ(slotTimes(current(tomorrow, old)), std::vector<std::string>{"06:00"});
  EXPECT_EQ(current(tomorrow, old).stopReason, "changed");
  EXPECT_EQ(slotTimes(current(tomorrow, changed)), std::vector<std::string>{"20:00"});
  EXPECT_EQ(*current(tomorrow, changed).replacesId, old);

  // The old order is stopped now: it cannot be changed again, nor stopped.
  EXPECT_EQ(outcome([&] { order({.drug = "X", .kind = "once", .replaces = old}); }), ErrMedStopped.text);
  EXPECT_EQ(outcome([&] { charts->Stop(bound, stay, old, "", by); }), ErrMedStopped.text);
  // Another stay's order is not this stay's to change.
  const auto elsewhere = admitted(1);
  const auto theirs = order({.drug = "Y", .kind = "once"}, elsewhere);
  EXPECT_TRUE(isNotFound([&] { order({.drug = "X", .kind = "once", .replaces = theirs}); }));
}

TEST_P(MedChart, AMarkIsCheckedAgainstTheSlotTheOrderAndTheClock) {
  // One order of each kind: the scheduled one is marked by slot, the other two without one. All
  // start well before the first case, so no mark comes ahead of its order.
  const auto sched = twiceDaily();
  const auto prn = order({.drug = "Tab. Ondansetron", .kind = "prn", .prnWhen = "vomiting", .prnMax = 2,
                          .startsAt = "2026-03-03 06:00"});
  const auto once = order({.drug = "Inj. Tetanus toxoid", .kind = "once", .startsAt = "2026-03-03 06:00"});
  struct Case {
    const char* now;
    std::int64_t order;
    GiveDose mark;
    std::string result;
  };
  const std::string ok = "ok";
  // The cases run in order and build on one another. The doses at 05:05 and 06:00 fill the maximum
  // of 2, so a third at 07:00 is refused, while a held one is still taken; at 09:00 the next day,
  // more than 24 hours after both, another is accepted. A time given may run five minutes ahead of
  // the clock: 05:05 passes at 05:00, 05:06 does not. A slot takes one mark, whatever its status.
  const Case cases[] = {
      {"2026-03-05 04:58", sched, {.due = due("2026-03-05 06:00"), .status = "given"}, ErrDoseNotDue.text.data()},
      {"2026-03-05 05:00", sched, {.due = due("2026-03-05 06:00"), .status = "given"}, ok},
      {"2026-03-05 05:00", sched, {.due = due("2026-03-05 06:00"), .status = "held", .note = "nil by mouth"},
       ErrDoseMarked.text.data()},
      {"2026-03-05 05:00", sched, {.due = due("2026-03-05 07:00"), .status = "given"}, ErrDoseNotDue.text.data()},
      {"2026-03-05 05:00", sched, {.due = "tomorrow", .status = "given"}, ErrDoseNotDue.text.data()},
      {"2026-03-05 05:00", prn, {.status = "given", .at = "2026-03-05 05:06"}, ErrDoseAt.text.data()},
      {"2026-03-05 05:00", prn, {.status = "given", .at = "2026-03-05T05:05"}, ok},
      {"2026-03-05 05:00", prn, {.status = "given", .at = "5 am"}, ErrDoseAt.text.data()},
      {"2026-03-05 05:00", prn, {.status = "held", .note = "  "}, ErrDoseWhy.text.data()},
      {"2026-03-05 05:00", prn, {.status = "skipped", .note = "asleep"}, ErrDoseStatus.text.data()},
      {"2026-03-05 06:00", prn, {.status = "given"}, ok},
      {"2026-03-05 07:00", prn, {.status = "given"}, ErrPrnMaxGiven.text.data()},
      {"2026-03-05 07:00", prn, {.status = "held", .note = "settled"}, ok},
      {"2026-03-06 09:00", prn, {.status = "given"}, ok},
      {"2026-03-05 07:00", once, {.status = "held", .note = "allergic"}, ok},
      {"2026-03-05 07:00", once, {.status = "given"}, ErrOnceMarked.text.data()},
      // An earlier day's slot may still be charted: a dose at 23:50 written up at 00:10.
      {"2026-03-06 00:10", sched, {.due = due("2026-03-05 18:00"), .status = "given", .at = "2026-03-05 23:50"}, ok},
  };
  for (const auto& c : cases) {
    now(c.now);
    EXPECT_EQ(give(c.order, c.mark), c.result) << c.now << " " << c.mark.status << " " << c.mark.due;
  }
  const auto day = charts->Get(bound, stay, "2026-03-05");
  const auto& slots = *current(day, sched).slots;
  EXPECT_EQ(slots[0].state, "given");
  EXPECT_EQ(slots[1].state, "given");
  // The mark keeps the time the dose was given, neither the slot's 18:00 nor the 00:10 at which it
  // was written.
  EXPECT_EQ(slots[1].dose->at, RFC3339(local("2026-03-05 23:50")));
  // Three marks of this day: given at 05:05 and 06:00, held at 07:00.
  EXPECT_EQ(current(day, prn).given->size(), 3u);
  // Also 3, but counted differently: the held mark is left out, and the dose given on 6 March is
  // included.
  EXPECT_EQ(current(day, prn).givenTotal, 3);

  // A slot marked before its order stopped still shows with its mark; after the stop it is refused.
  now("2026-03-06 17:00");
  // 17:00 is the first minute at which the 18:00 slot can be marked.
  ASSERT_EQ(give(sched, {.due = due("2026-03-06 18:00"), .status = "given"}), "ok");
  now("2026-03-06 17:30");
  charts->Stop(bound, stay, sched, " no longer needed ", by);
  EXPECT_EQ(lastEvent(), "Stopped Tab. Paracetamol 1 tab oral · no longer needed");
  const auto sixth = charts->Get(bound, stay, "2026-03-06");
  const auto& stopped = current(sixth, sched);
  // The stop at 17:30 would have taken the 18:00 slot away; its mark is what keeps it on the
  // chart.
  EXPECT_EQ(slotTimes(stopped), (std::vector<std::string>{"06:00", "18:00"}));
  EXPECT_EQ((*stopped.slots)[1].state, "given");
  EXPECT_EQ(stopped.stopReason, "no longer needed");
  // This slot is also more than an hour ahead, so the answer shows that the stop is checked before
  // the time.
  EXPECT_EQ(give(sched, {.due = due("2026-03-07 06:00"), .status = "given"}), ErrMedStopped.text);

  // An ended stay's chart is kept as it was; a stop is still taken.
  db->Exec(bound, "UPDATE admissions SET discharged_at = ? WHERE id = ?", local("2026-03-06 10:00"), stay);
  EXPECT_EQ(give(prn, {.status = "given"}), ErrChartClosed.text);
  EXPECT_EQ(outcome([&] { order({.drug = "X", .kind = "once"}); }), ErrChartClosed.text);
  EXPECT_EQ(outcome([&] { charts->Stop(bound, stay, prn, "", by); }), "ok");
  // With no reason given, the event ends after the medicine, without the separator.
  EXPECT_EQ(lastEvent(), "Stopped Tab. Ondansetron 1 tab oral");
}

// The outcome must not depend on which thread gets there first: one mark goes in and the others
// are refused by the rule, not by a database error.
TEST_P(MedChart, MarksOfAOneTimeMedicineAtOnceLeaveOne) {
  const auto once = order({.drug = "Inj. Tetanus toxoid", .kind = "once", .startsAt = "2026-03-05 09:00"});
  // Guards `outcomes`, which all the threads append to.
  std::mutex mu;
  std::vector<std::string> outcomes;
  std::vector<std::thread> nurses;
  for (int i = 0; i < 6; ++i)
    nurses.emplace_back([&] {
      // Each thread works under a context of its own. outcome() catches the refusals, so done() is
      // reached after those too, and no such exception leaves the thread, which would end the
      // program.
      auto [c, done] = own();
      // `c` is a structured binding, which not every compiler captures by default, so it is
      // captured by name.
      const auto r = outcome([&, &c = c] { charts->Give(c, stay, once, {.status = "given"}, by); });
      done();
      std::lock_guard lock(mu);
      outcomes.push_back(r);
    });
  // After the joins no thread is left to write, so the vector is read without the lock.
  for (auto& n : nurses) n.join();
  // Sorting does not matter to the counts; it puts differing outcomes at the two ends that a
  // failure prints.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), std::string(ErrOnceMarked.text)), 5)
      << outcomes.front() << " | " << outcomes.back();
}

// The first mark is written but not committed when the second is asked for. The second has to wait
// for it and then count it; checking the marks before waiting would let both in.
TEST_P(MedChart, AMarkMadeWhileAnotherIsBeingWrittenCountsIt) {
  const auto once = order({.drug = "Inj. Tetanus toxoid", .kind = "once", .startsAt = "2026-03-05 09:00"});
  // A mark of the same order held half-way: its order's row taken, its row written, not committed.
  auto tx = db->begin(bound);
  // Sets the column to itself: nothing changes, but the write takes the lock on this row in
  // Postgres and the database's single write lock in SQLite.
  tx.Exec(bound, "UPDATE med_orders SET stop_reason = stop_reason WHERE id = ?", once);
  tx.Exec(bound, "INSERT INTO med_doses (order_id, status, at) VALUES (?, 'given', ?)", once, clock.now());
  std::string second;
  std::thread nurse([&] {
    auto [c, done] = own();
    // Held, not given: any mark uses up a one-time order.
    second = outcome([&, &c = c] { charts->Give(c, stay, once, {.status = "held", .note = "asleep"}, by); });
    done();
  });
  // Time for the other thread to reach the lock. If it is slower than this it finds the mark
  // already committed, and the result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  tx.Commit(bound);
  // `second` is written by the thread, so it is read after the join.
  nurse.join();
  EXPECT_EQ(second, ErrOnceMarked.text);
  std::int64_t marks = 0;
  db->QueryRow(bound, "SELECT COUNT(*) FROM med_doses WHERE order_id = ?", once).scan(marks);
  EXPECT_EQ(marks, 1);
}

// At 10:00 the slots of 06:00 and 09:00 are late, and 10:30 is open since 09:30. The 18:00 slot is
// not open yet, the unmarked slots of earlier days are missed and not listed, and an as-needed
// order has no slot to be due.
TEST_P(MedChart, TheWardSeesTodaysDueAndLateDosesEarliestFirst) {
  const auto first = twiceDaily();
  const auto other = admitted(1);
  // The times are given out of order, so the earliest-first answer cannot come from the order they
  // were typed in.
  const auto second = order({.drug = "Inj. Pantoprazole", .dose = "40 mg", .route = "iv", .kind = "scheduled",
                             .times = {"10:30", "09:00"}, .startsAt = "2026-03-04 06:00"},
                            other);
  order({.drug = "Tab. Cetirizine", .kind = "prn", .prnWhen = "itching"});
  now("2026-03-05 10:00");
  // This variable hides the fixture's due(), hence MedChart::due in the rest of the test.
  const auto due = charts->DueAcrossWard(bound);
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due[0].orderId, first);
  EXPECT_EQ(due[0].due, MedChart::due("2026-03-05 06:00"));
  EXPECT_TRUE(due[0].late);
  // From 06:00 to 10:00 is 240 minutes, counted from the slot itself and not from the end of its
  // half hour of grace.
  EXPECT_EQ(*due[0].lateMinutes, 240);
  EXPECT_EQ(due[0].bed, "B1");
  EXPECT_EQ(due[0].patient, "Ravi");
  EXPECT_EQ(due[1].orderId, second);
  EXPECT_EQ(*due[1].lateMinutes, 60);
  EXPECT_EQ(due[2].due, MedChart::due("2026-03-05 10:30"));
  EXPECT_FALSE(due[2].late);
  // A dose that is due but not late carries no minutes, not 0.
  EXPECT_FALSE(due[2].lateMinutes.has_value());

  // A marked slot is no longer due, and an ended stay's doses are no one's to give.
  EXPECT_EQ(give(first, {.due = MedChart::due("2026-03-05 06:00"), .status = "given"}), "ok");
  db->Exec(bound, "UPDATE admissions SET discharged_at = ? WHERE id = ?", local("2026-03-05 09:30"), other);
  // Both late or due doses of the second stay go with its discharge, and the first stay's 18:00
  // slot does not open until 17:00.
  EXPECT_TRUE(charts->DueAcrossWard(bound).empty());
}

// An order is named once it has a dose given. The as-needed one with a held mark and the one-time
// one without a mark are both left out.
TEST_P(MedChart, TheTreatmentGivenNamesEachOrderWithADoseGiven) {
  const auto twice = order({.drug = "Inj. Ceftriaxone", .dose = "1 g", .route = "iv", .kind = "scheduled",
                            .times = {"06:00", "18:00"}, .startsAt = "2026-03-05 05:00"});
  const auto five = order({.drug = "Syp. Lactulose", .dose = "15 ml", .route = "other", .kind = "scheduled",
                           .times = {"06:00", "09:00", "12:00", "15:00", "18:00"}, .startsAt = "2026-03-05 05:00"});
  const auto prn = order({.drug = "Tab. Paracetamol", .kind = "prn", .prnWhen = "fever"});
  order({.drug = "Tab. Never given", .kind = "once"});
  now("2026-03-05 10:00");
  ASSERT_EQ(give(twice, {.due = due("2026-03-05 06:00"), .status = "given"}), "ok");
  ASSERT_EQ(give(five, {.due = due("2026-03-05 06:00"), .status = "given"}), "ok");
  ASSERT_EQ(give(five, {.due = due("2026-03-05 09:00"), .status = "given"}), "ok");
  // 10:00 is none of this order's times, so the mark is refused and the count stays at 2.
  ASSERT_EQ(give(five, {.due = due("2026-03-05 10:00"), .status = "given"}), ErrDoseNotDue.text);
  ASSERT_EQ(give(prn, {.status = "held", .note = "no fever"}), "ok");
  // One line per order with no line break after the last. The frequency comes from the number of
  // times, and the route "other" adds no words.
  EXPECT_EQ(TreatmentGiven(bound, *db, stay),
            "Inj. Ceftriaxone 1 g IV · twice a day · 1 dose given\n"
            "Syp. Lactulose 15 ml · 5 times a day · 2 doses given");
  EXPECT_EQ(medLine("Tab. Dolo", "650 mg", "topical"), "Tab. Dolo 650 mg on the skin");
}

TEST_P(MedChart, TheHeadingOfAStayDocument) {
  auto h = stayHeading(bound, *db, stay);
  EXPECT_EQ(h.bed, "B1, General");
  EXPECT_EQ(h.consultant, "Dr Rao");
  EXPECT_EQ(h.patientName, "Ravi");
  EXPECT_EQ(h.ageSex, "M");
  // The time written into the row by admitted(), not the clock's time when Admit ran.
  EXPECT_EQ(h.admittedAt, RFC3339(local("2026-03-03 05:30")));
  // With neither age nor sex the field is empty, with no separator or placeholder left behind.
  db->Exec(bound, "UPDATE patients SET sex = '', age_years = NULL WHERE id = (SELECT patient_id FROM admissions "
                  "WHERE id = ?)", stay);
  EXPECT_EQ(stayHeading(bound, *db, stay).ageSex, "");
  EXPECT_TRUE(isNotFound([&] { stayHeading(bound, *db, stay + 100); }));
  if (GetParam() == Backend::SQLite) {
    // Only SQLite can hold a time that does not read.
    db->Exec(bound, "UPDATE admissions SET admitted_at = 'soon' WHERE id = ?", stay);
    // A time that does not read leaves the field empty, so the document can still be made.
    EXPECT_EQ(stayHeading(bound, *db, stay).admittedAt, "");
  }
}

// Both suites of states and races run on each backend, since the two databases lock writes
// differently.
INSTANTIATE_TEST_SUITE_P(Databases, MedChart, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         sv::test::backendName);

}  // namespace
}  // namespace sv::service
