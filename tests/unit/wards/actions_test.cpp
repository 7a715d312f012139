// The actions on a stay on both databases where only the service shows them: a back-dated
// discharge, a cancellation that meets money taken meanwhile, and
// what an action that runs at the same moment as another one does (held half-way in a
// transaction of the test's own).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ctx.hpp"
#include "domain/records.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/wards.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"
#include "support/wards_fakes.hpp"
#include "unit/wards/stays_fixture.hpp"

namespace sv::service {
namespace {

using sv::test::at;
using sv::test::Backend;

// Every test starts at 10:00 UTC on 5 March 2026, which is 15:30 in Kolkata, with its stays set
// back to 04:30 UTC the day before. That leaves room to back-date a discharge without passing the
// admission.
class StayActions : public test::WardStays {
 protected:
  void SetUp() override {
    WardStays::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the lines
    // below would run for a database that was not set up.
    if (IsSkipped()) return;
    clock.set(at("2026-03-05 10:00:00"));
    // A second doctor, so that a change of consultant or a further opinion names someone other
    // than the stay's own consultant.
    other = db->InsertID(bound, "INSERT INTO staff (name, role, pin_hash) VALUES ('Dr Iyer', 'doctor', '')");
  }

  // A stay in the bed since 04:30 UTC the day before the clock's day.
  StayView admitted(int bedIndex) {
    // The view is taken before the times are moved below, so callers use its ids and not its
    // times.
    auto s = stays->Admit(bound, input(patient(), bed(bedIndex)), by);
    const auto id = std::to_string(s.id);
    db->Exec(bound, "UPDATE admissions SET admitted_at = '2026-03-04 04:30:00' WHERE id = " + id);
    db->Exec(bound, "UPDATE stay_beds SET from_at = '2026-03-04 04:30:00' WHERE admission_id = " + id);
    // The event moves with the stay, so the admission line stays ahead of a discharge back-dated
    // to 09:00.
    db->Exec(bound, "UPDATE stay_events SET at = '2026-03-04 04:30:00' WHERE admission_id = " + id);
    return s;
  }
  std::string text(const std::string& sql) {
    std::string out;
    db->QueryRow(bound, sql).scan(out);
    return out;
  }
  // Runs `action` in a thread of its own while the test's transaction, begun first, holds the
  // stay's row; `hold` writes in it what commits before the action's own transaction runs.
  std::string meanwhile(std::int64_t stayId, const std::function<void(store::Tx&)>& hold,
                        const std::vector<std::function<void(const Ctx&)>>& actions) {
    auto tx = db->begin(bound);
    // Writing the reason back to itself changes nothing but takes the write lock: the row's on
    // Postgres, the whole database's on SQLite. An action that writes to the stay has to wait for
    // the commit.
    tx.Exec(bound, "UPDATE admissions SET reason = reason WHERE id = ?", stayId);
    std::mutex mu;
    std::vector<std::string> outcomes;
    std::vector<std::thread> desks;
    for (const auto& act : actions)
      desks.emplace_back([&, act] {
        // Each thread works with a context of its own, and `done` is called whether the action
        // succeeded or threw.
        auto [c, done] = own();
        std::string outcome = "done";
        try {
          act(c);
        } catch (const std::exception& e) {
          // An exception that left the thread would end the whole test program, so its text is
          // kept as the outcome instead.
          outcome = e.what();
        }
        done();
        std::lock_guard lock(mu);
        outcomes.push_back(outcome);
      });
    // Time for the actions to do their first reads against the old state and come up to the held
    // lock, before `hold` changes anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    hold(tx);
    tx.Commit(bound);
    // Once all threads are joined nobody else touches `outcomes`, so it is read below without the
    // lock.
    for (auto& d : desks) d.join();
    // Which thread ends first is not fixed. Sorting makes the joined text the same either way, and
    // a single action gives just its own outcome.
    std::sort(outcomes.begin(), outcomes.end());
    std::string all;
    for (const auto& o : outcomes) all += (all.empty() ? "" : " | ") + o;
    return all;
  }

  std::int64_t other = 0;
};

// One time given in clinic hours has to reach the visit, the bed's wait for cleaning, the bed row
// and the event line, each stored in UTC: 14:30 in Kolkata is 09:00.
TEST_P(StayActions, ADischargeBackDatedAnHourStampsItEverywhere) {
  const auto s = admitted(0);
  const auto id = std::to_string(s.id);
  stays->FitToGo(bound, s.id, "", by);
  // 10:00 UTC is 15:30 in Kolkata: an hour back.
  const auto out = stays->Discharge(bound, s.id, {.kind = "home", .at = "2026-03-05 14:30", .note = " better "}, by);
  EXPECT_EQ(text("SELECT status || ' ' || closed_at FROM visits WHERE id = " + std::to_string(s.visitId)),
            "closed 2026-03-05 09:00:00");
  EXPECT_EQ(text("SELECT cleaning_since FROM beds WHERE id = " + std::to_string(bed(0))), "2026-03-05 09:00:00");
  EXPECT_EQ(text("SELECT to_at FROM stay_beds WHERE admission_id = " + id), "2026-03-05 09:00:00");
  EXPECT_EQ(out.dischargeNote, "better");
  // The line sorts by its hour, before the doctor's word given at 10:00.
  ASSERT_EQ(out.events.size(), 3u);
  EXPECT_EQ(out.events[1].kind, "discharged");
  EXPECT_EQ(out.events[1].text, "Went home · better");
  EXPECT_EQ(out.events[1].at, RFC3339(at("2026-03-05 09:00:00")));
  EXPECT_EQ(out.events[2].kind, "fit");
  EXPECT_EQ(heard->all().back(), realtime::kind::Discharged);
}

TEST_P(StayActions, CancellingMeetsADepositTakenBetweenItsCheckAndItsWrite) {
  const auto s = admitted(0);
  // With the money there from the start, a plain refusal comes first. The second part below is the
  // harder case.
  money.holding[s.id] = Paise(50000);
  EXPECT_TRUE(sv::test::thrown([&] { stays->Cancel(bound, s.id, "wrong patient", by); }, ErrMoneyTaken).first);
  money.holding.clear();

  // Taken after the check outside: the transaction's own reading is the first to see it.
  money.onHeld = [&](store::On on) {
    // The hook puts the deposit in place only when the reading is made inside a transaction, so a
    // reading outside one still finds nothing held.
    if (on.tx()) money.holding[s.id] = Paise(50000);
  };
  EXPECT_TRUE(sv::test::thrown([&] { stays->Cancel(bound, s.id, "wrong patient", by); }, ErrMoneyTaken).first);
  const auto id = std::to_string(s.id);
  // The refusal came from inside the transaction, so nothing of it may remain: the stay is not
  // cancelled, its bed row is still open and the visit is still in service.
  EXPECT_EQ(count("SELECT COUNT(*) FROM admissions WHERE cancelled_at IS NULL AND id = " + id), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stay_beds WHERE to_at IS NULL AND admission_id = " + id), 1);
  EXPECT_EQ(text("SELECT status FROM visits WHERE id = " + std::to_string(s.visitId)), "in_service");

  // The hook has to go as well as the money, or the next Cancel would find the deposit again in
  // its own transaction.
  money.onHeld = nullptr;
  money.holding.clear();
  EXPECT_FALSE(stays->Cancel(bound, s.id, "wrong patient", by).cancelledAt.empty());
}

TEST_P(StayActions, TwoMovesOfOneStayAtOnceLeaveItInOneBed) {
  const auto s = admitted(0);
  // The two moves want different free beds, so they can only collide on the stay itself. Nothing
  // is written while it is held; the lock just lines them up.
  const auto outcomes = meanwhile(s.id, [](store::Tx&) {},
                                  {[&](const Ctx& c) { stays->MoveBed(c, s.id, bed(1), "", "", by); },
                                   [&](const Ctx& c) { stays->MoveBed(c, s.id, bed(2), "", "", by); }});
  EXPECT_EQ(outcomes, "done | " + std::string(ErrJustMoved.text));
  const auto id = std::to_string(s.id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stay_beds WHERE to_at IS NULL AND admission_id = " + id), 1);
  // The first bed's closed row and the winner's open one. A loser that had written anything would
  // leave a third.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stay_beds WHERE admission_id = " + id), 2);
  // Either move may win, so the query compares the open row with the stay's bed instead of naming
  // one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stay_beds b JOIN admissions a ON a.id = b.admission_id AND "
                  "a.bed_id = b.bed_id WHERE b.to_at IS NULL AND a.id = " + id), 1)
      << "the open row is the stay's bed";
}

TEST_P(StayActions, AnActionThatLostToADischargeChangesNothing) {
  // The six stays take beds 0 to 5 and the move asks for bed 9, so an occupied target cannot be
  // the reason for its refusal.
  const std::vector<std::pair<const char*, std::function<void(const Ctx&, std::int64_t)>>> cases = {
      {"move", [&](const Ctx& c, std::int64_t id) { stays->MoveBed(c, id, bed(9), "", "", by); }},
      {"consultant", [&](const Ctx& c, std::int64_t id) { stays->ChangeConsultant(c, id, other, "", by); }},
      {"opinion", [&](const Ctx& c, std::int64_t id) { stays->AlsoSeenBy(c, id, other, "", by); }},
      {"fit", [&](const Ctx& c, std::int64_t id) { stays->FitToGo(c, id, "", by); }},
      {"cancel", [&](const Ctx& c, std::int64_t id) { stays->Cancel(c, id, "in error", by); }},
      {"discharge", [&](const Ctx& c, std::int64_t id) { stays->Discharge(c, id, {.kind = "died", .note = "x"}, by); }},
  };
  int i = 0;
  for (const auto& [name, act] : cases) {
    // A new patient and the next bed for each case, because the discharge written below by hand
    // leaves the bed's row open.
    const auto s = admitted(i++);
    const auto id = std::to_string(s.id);
    const auto outcome = meanwhile(
        s.id,
        [&](store::Tx& tx) {
          // The kind is 'home' while the discharge case asks for 'died', so a second discharge
          // that overwrote the first would show.
          tx.Exec(bound, "UPDATE admissions SET discharged_at = '2026-03-05 09:59:00', discharge_kind = 'home' "
                         "WHERE id = ?", s.id);
        },
        {[&](const Ctx& c) { act(c, s.id); }});
    EXPECT_EQ(outcome, ErrStayEnded.text) << name;
    // The one event is the admission's. The discharge written by hand adds none, so a second could
    // only come from the action that lost.
    EXPECT_EQ(count("SELECT COUNT(*) FROM stay_events WHERE admission_id = " + id), 1) << name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM admissions WHERE fit_at IS NULL AND cancelled_at IS NULL AND "
                    "consultant_id = " + std::to_string(doctor) + " AND discharge_kind = 'home' AND id = " + id), 1)
        << name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM stay_beds WHERE admission_id = " + id), 1) << name;
  }
}

TEST_P(StayActions, TwoMarksOfOneBedAtOnceKeepOneTurnaround) {
  const auto s = admitted(0);
  // Moving the patient out leaves bed 0 waiting to be cleaned, which is what both marks are after.
  stays->MoveBed(bound, s.id, bed(1), "", "", by);
  auto tx = db->begin(bound);
  // Here the bed's row is held and not the stay's, so `meanwhile` does not fit and its steps are
  // repeated.
  tx.Exec(bound, "UPDATE beds SET label = label WHERE id = ?", bed(0));
  std::mutex mu;
  std::vector<std::string> outcomes;
  std::vector<std::thread> desks;
  for (int k = 0; k < 2; ++k)
    desks.emplace_back([&] {
      auto [c, done] = own();
      std::string outcome = "done";
      try {
        stays->MarkClean(c, bed(0), by);
      } catch (const std::exception& e) {
        outcome = is(e, ErrNotFound) ? "not found" : e.what();
      }
      done();
      std::lock_guard lock(mu);
      outcomes.push_back(outcome);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  tx.Commit(bound);
  for (auto& d : desks) d.join();
  std::sort(outcomes.begin(), outcomes.end());
  // The second mark finds the bed no longer waiting and is told not found, so there is one
  // cleaning row and one message to the screens.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"done", "not found"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM bed_cleanings"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM beds WHERE cleaning_since IS NOT NULL"), 0);
  const auto kinds = heard->all();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), std::string(realtime::kind::BedCleaned)), 1);
}

TEST_P(StayActions, ABedLeftBeforeMidnightAndMadeAfterCountsToday) {
  // Left at 23:00 in Kolkata, made at 01:00; one made the evening before is not today's.
  db->Exec(bound, "UPDATE beds SET cleaning_since = '2026-03-04 17:30:00' WHERE id = ?", bed(0));
  // Ready at 18:00 UTC is 23:30 on 4 March in Kolkata, half an hour before midnight there. It
  // shares the clock's UTC date, so counting by UTC days would wrongly include it.
  db->Exec(bound, "INSERT INTO bed_cleanings (bed_id, left_at, ready_at) VALUES (?, '2026-03-04 10:00:00', "
                  "'2026-03-04 18:00:00')", bed(1));
  // 01:00 on 5 March in Kolkata, two hours after the bed was left: the 120 minutes expected below.
  clock.set(at("2026-03-04 19:30:00"));
  auto waiting = stays->Housekeeping(bound);
  EXPECT_EQ(waiting.made, 0);
  // With no bed made today there is nothing to average, and the board shows 0.
  EXPECT_EQ(waiting.averageMins, 0);
  EXPECT_EQ(waiting.longest, "B1") << "a bed still waiting";
  EXPECT_EQ(waiting.longestMins, 120);
  EXPECT_EQ(waiting.toClean, 1);

  stays->MarkClean(bound, bed(0), by);
  auto board = stays->Housekeeping(bound);
  EXPECT_EQ(board.made, 1);
  // Only B1's 120 minutes count. The other bed took eight hours, so including it would give an
  // average of 300 and make it the longest.
  EXPECT_EQ(board.averageMins, 120);
  EXPECT_EQ(board.longest, "B1");
  EXPECT_EQ(board.longestMins, 120);
  EXPECT_EQ(board.byPerson, (std::map<std::string, std::int64_t>{{"Asha", 1}})) << "marked clean, never started";
  EXPECT_EQ(board.wards.at(0).beds.at(0).state, "ready");
}

INSTANTIATE_TEST_SUITE_P(Databases, StayActions, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         sv::test::backendName);

}  // namespace
}  // namespace sv::service
