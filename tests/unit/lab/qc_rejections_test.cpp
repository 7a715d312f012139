// Rejections after they open, on both databases: the holds the analyser side reads on a patient
// run (from the opening on, the oldest rejection of a test named, overrides), the waiting count,
// two closings at once, and the test for an analyser without QC on a day. Patient runs are seeded
// as the analyser side files them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ctx.hpp"
#include "domain/errors.hpp"
#include "realtime/client.hpp"
#include "realtime/hub.hpp"
#include "modules/lab/lab_qc.hpp"
#include "store/db.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"
#include "unit/lab/qc_fixture.hpp"

namespace sv::service {
namespace {

using test::Backend;
using namespace std::chrono_literals;

// The tests give their times as offsets from this moment, 04:30 UTC.
const Time kTen = test::at(test_qc::kMorning);

struct Value {
  std::string code;
  // False by default, so {"GLU"} in a list of values stands for one not yet released.
  bool released = false;
};

class QCRejectionsOnBoth : public test_qc::QCOnBoth {
 protected:
  // With a mean of 100 and an SD of 2, a value's z is (value - 100) / 2: 104.2 gives 2.1, 105
  // gives 2.5 and 107 gives 3.5. Leaving out the analyser means Chem.
  std::int64_t control(std::string level, std::int64_t on = 0) {
    QCControl c{.analyserId = on ? on : chem, .name = "Chem", .level = std::move(level), .lot = "L1", .active = true,
                .targets = {{.code = "GLU", .mean = 100, .sd = 2}}};
    return qc->SaveControl(bound, c, by).id;
  }
  // The clock stays at t afterwards, so later calls to the service happen at that time until it is
  // set again.
  QCRun enterAt(Time t, std::int64_t control, double glucose) {
    clock.set(t);
    return qc->Enter(bound, control, {{"GLU", glucose}}, by);
  }
  // 104.2 five minutes before `t`, then 105 at `t`: a 2-2s rejection opened at `t`.
  std::int64_t rejectedAt(Time t, std::int64_t control) {
    // At 2.1 SD this value opens no rejection alone. The next one, at 2.5 SD on the same side,
    // completes the pair for 2-2s, and neither reaches the 3 SD of 1-3s.
    enterAt(t - 5min, control, 104.2);
    EXPECT_EQ(enterAt(t, control, 105).verdict, "rejected");
    std::int64_t id = 0;
    // The newest row is the one just opened, as long as nothing else opens rejections at the same
    // time.
    db->QueryRow(bound, "SELECT MAX(id) FROM qc_rejections").scan(id);
    return id;
  }
  // A patient run as the analyser side files it.
  std::int64_t patientRun(std::int64_t on, Time received, const std::vector<Value>& values,
                          const char* status = "to_verify") {
    auto run = db->InsertID(bound, "INSERT INTO analyser_runs (analyser_id, status, received_at) VALUES (?, ?, ?)", on,
                            status, received);
    for (const auto& v : values)
      db->Exec(bound, "INSERT INTO analyser_values (run_id, code, value_num, released) VALUES (?, ?, 101, ?)", run,
               v.code, v.released);
    return run;
  }
  // Writes the row directly and stores the code as given, so a test can pass "glu" and see it
  // matched to GLU.
  void override(std::int64_t run, const char* code) {
    db->Exec(bound, "INSERT INTO qc_overrides (run_id, code, reason, by_staff) VALUES (?, ?, 'Clinically urgent', ?)",
             run, code, staff);
  }
  // Turns the holds into a map from code to reason and override text, so a test can compare them
  // in one step. It asks about Chem; for another analyser holds() is called directly.
  std::map<std::string, std::pair<std::string, std::string>> held(std::int64_t run, Time received) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (auto& [code, h] : qc->holds(bound, chem, run, received)) out.emplace(code, std::pair{h.why, h.released});
    return out;
  }

};

INSTANTIATE_TEST_SUITE_P(Databases, QCRejectionsOnBoth, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

using Held = std::map<std::string, std::pair<std::string, std::string>>;

TEST_P(QCRejectionsOnBoth, HoldsBeginAtTheOpeningNameTheOldestAndLiftWhenAllClose) {
  const auto two = control("2");
  const auto first = rejectedAt(kTen, two);
  const auto before = patientRun(chem, kTen - 1min, {{"GLU"}});
  // Received at the very moment of the opening, and already held. The code "glu" comes back as
  // GLU, and UREA has no hold because nothing rejected it.
  const auto at = patientRun(chem, kTen, {{"glu"}, {"UREA"}});
  const Held byTwo{{"GLU", {"2 \u00b7 Chem control rejected at 10:00 AM (2-2s)", ""}}};
  EXPECT_EQ(held(before, kTen - 1min), Held{});
  EXPECT_EQ(held(at, kTen), byTwo);
  EXPECT_TRUE(qc->holds(bound, haem, at, kTen).empty());

  // Level 3 at 10:30 breaks two rules (level 2's 104.2 is its other level within the hour).
  const auto three = control("3");
  // 107 is 3.5 SD high, enough for 1-3s by itself. The later run now falls under two open
  // rejections, and the hold names level 2's because it opened first.
  enterAt(kTen + 30min, three, 107);
  const auto later = patientRun(chem, kTen + 30min, {{"GLU"}});
  EXPECT_EQ(held(later, kTen + 30min), byTwo);

  // An in-range value for the control comes before its closing, which records such a value as the
  // closing one.
  enterAt(kTen + 40min, two, 100);
  // Registered after the value was entered, so the first message in the queue is the one from
  // Close.
  auto reg = hub.Register(clinic, staff, {{"lab.verify", ""}});
  qc->Close(bound, first, {"Fresh vial"}, "", by);
  bool gone = false;
  auto told = reg.client->Messages().TryNext(gone);
  ASSERT_TRUE(told);
  EXPECT_NE(told->find(R"("topic":"lab","kind":"qc")"), std::string::npos) << *told;
  // The run of 10:00 is free at once, since level 3's rejection opened only at 10:30. The later
  // run stays held and now names level 3.
  EXPECT_EQ(held(at, kTen), Held{});
  EXPECT_EQ(held(later, kTen + 30min),
            (Held{{"GLU", {"3 \u00b7 Chem control rejected at 10:30 AM (1-3s, 2-2s)", ""}}}));

  enterAt(kTen + 50min, three, 100);
  // Level 3's rejection is the only one left, hence index 0. This closing gives a note and no
  // action, the reverse of the first.
  qc->Close(bound, qc->openRejections(bound).at(0).id, {}, "new vial opened", by);
  EXPECT_EQ(held(later, kTen + 30min), Held{});
  EXPECT_TRUE(qc->openRejections(bound).empty());
}

TEST_P(QCRejectionsOnBoth, AnOverrideReleasesItsTestAndLeavesTheWaitingCount) {
  const auto two = control("2");
  rejectedAt(kTen, two);
  const auto after = kTen + 5min;
  patientRun(chem, kTen - 1min, {{"GLU"}});
  // The first of the three runs that count as waiting. The others are the one with both spellings
  // of GLU and the one with a value released and a value still held.
  const auto waiting = patientRun(chem, kTen, {{"GLU"}});
  patientRun(chem, after, {{"glu"}, {"GLU"}});                    // counted once
  patientRun(chem, after, {{"GLU"}}, "verified");
  patientRun(haem, after, {{"GLU"}});
  patientRun(chem, after, {{"GLU", true}});                       // verified into the patient's results
  patientRun(chem, after, {{"UREA"}});
  patientRun(chem, after, {{"GLU", true}, {"glu", false}});      // one value still held
  const auto released = patientRun(chem, after, {{"GLU"}, {"UREA"}});
  // The override takes this run out of the count although its UREA value is unreleased, because
  // UREA is not under the rejection.
  override(released, "glu");

  auto open = qc->openRejections(bound);
  ASSERT_EQ(open.size(), 1u);
  const auto& r = open[0];
  EXPECT_EQ(r.analyser, "Chem");
  EXPECT_EQ(r.control, "2 \u00b7 Chem");
  EXPECT_EQ(r.code, "GLU");
  EXPECT_EQ(r.analyte, "Glucose");
  EXPECT_EQ(r.unit, "mg/dL");
  EXPECT_EQ(r.value, 105);
  // (105 - 100) / 2, from the value that opened the rejection.
  EXPECT_EQ(r.z, 2.5);
  EXPECT_EQ(r.rules, std::vector<std::string>{"2-2s"});
  EXPECT_EQ(r.at, "10 Mar 10:00 AM");
  EXPECT_FALSE(r.rerun.has_value());
  EXPECT_EQ(r.waiting, 3);

  // The override does not remove the hold: the reason stays, and the release text beside it gives
  // the override's reason and who made it.
  EXPECT_EQ(held(released, after),
            (Held{{"GLU", {"2 \u00b7 Chem control rejected at 10:00 AM (2-2s)", "Clinically urgent \u2014 Asha"}}}));
  override(waiting, "GLU");
  EXPECT_EQ(qc->openRejections(bound).at(0).waiting, 2);

  // A rerun in range does not close the rejection. It is still listed, now with the rerun beside
  // it, until Close is called.
  enterAt(kTen + 10min, two, 101);
  auto rerun = qc->openRejections(bound).at(0).rerun;
  ASSERT_TRUE(rerun.has_value());
  EXPECT_EQ(rerun->value, 101);
  EXPECT_EQ(rerun->verdict, "in");
  EXPECT_EQ(rerun->at, "10:10 AM");
}

TEST_P(QCRejectionsOnBoth, TwoClosingsAtOnceBothSucceedAndOneRecordStands) {
  const auto two = control("2");
  for (int round = 0; round < 3; ++round) {
    // The rounds start at 10:00, 12:00 and 14:00, each with a rejection of its own to close.
    const auto start = kTen + std::chrono::hours(2 * round);
    const auto id = rejectedAt(start, two);
    const auto in = enterAt(start + 10min, two, 100);
    std::vector<std::string> answers(2);
    std::vector<std::thread> threads;
    // Only starts the threads. They are joined after the Postgres transaction has ended, because
    // joining while it holds the row lock would wait forever.
    auto closeBoth = [&] {
      for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
          auto [mine, release] = own();
          try {
            qc->Close(mine, id, {i == 0 ? "Fresh vial" : "Recalibrated"}, "", by);
            answers[i] = "ok";
          } catch (const Error& e) {
            answers[i] = e.what();
          }
          release();
        });
    };
    if (GetParam() == Backend::Postgres) {
      // Both have read the open rejection and wait behind a lock on its row: the one that writes
      // second finds it closed and still succeeds.
      hosted->super->InTx(ctx, [&](store::Tx& tx) {
        std::int64_t locked = 0;
        tx.QueryRow(ctx, "SELECT id FROM qc_rejections WHERE id = ? FOR UPDATE", id).scan(locked);
        closeBoth();
        // Waits about ten seconds at most for both updates to queue behind the lock.
        for (int tries = 0; tries < 1000; ++tries) {
          std::int64_t waiting = 0;
          // Asked outside tx, because Postgres keeps its first reading of pg_stat_activity for the
          // rest of a transaction and the count would never change. The pattern matches the start
          // of the statement Close runs, so rewording that statement means changing it here too.
          hosted->super->QueryRow(ctx,
                                  "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' "
                                  "AND query LIKE 'UPDATE qc_rejections%'")
              .scan(waiting);
          // Leaves the lambda and so ends the transaction, which frees the row and lets the two
          // closings go on.
          if (waiting == 2) return;
          std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the closings did not both reach their write";
      });
    } else {
      closeBoth();
    }
    for (auto& t : threads) t.join();
    // Without the lock a closing may come after the other has written, and is told so.
    for (const auto& a : answers) {
      if (GetParam() == Backend::Postgres || a != domain::ErrRunMovedOn.text) {
        EXPECT_EQ(a, "ok");
      }
    }
    const auto rid = std::to_string(id);
    // The actions must be exactly one of the two texts, so a record that joined both would fail.
    // Which closing wins is left open.
    EXPECT_EQ(count("SELECT COUNT(*) FROM qc_rejections WHERE id = " + rid +
                    " AND actions IN ('Fresh vial', 'Recalibrated') AND closed_at IS NOT NULL"),
              1);
    // The closing value is the in-range one entered ten minutes after the rejection.
    EXPECT_EQ(count("SELECT closing_value_id FROM qc_rejections WHERE id = " + rid),
              count("SELECT MAX(id) FROM qc_values WHERE run_id = " + std::to_string(in.id)));
  }
}

TEST_P(QCRejectionsOnBoth, NoQCTodayNeedsAnActiveControlAndCountsPlacedRunsOfTheLocalDay) {
  // No active control: never "no QC", though a retired one ran today.
  auto retired = qc->control(bound, *db, control("H", haem));
  enterAt(kTen, retired.id, 100);
  retired.active = false;
  qc->SaveControl(bound, retired, by);
  EXPECT_FALSE(qc->noneToday(bound, haem, kTen));

  const auto two = control("2");
  clock.set(kTen);
  // A QC run that is not placed on any control does not count as QC for the day, even with an
  // active control there.
  qc->record(bound, chem, 0, "QC-9", "", false, 0, {"GLU"}, {{"GLU", 100}});
  EXPECT_TRUE(qc->noneToday(bound, chem, kTen));

  enterAt(kTen, two, 107);  // rejected, and still QC of the day
  // The day is the local calendar day, with its first midnight inside and the next one outside.
  // The run was at 10:00, so asking at the first midnight finds it although it comes later, and
  // asking at the next midnight does not, although only 14 hours have passed.
  const auto midnight = test::at("2026-03-09 18:30:00");  // 10 March begins
  struct Case {
    Time t;
    bool none;
  } cases[] = {
      {midnight, false},
      {midnight + 24h - 1s, false},
      {midnight + 24h, true},
      {midnight - 1s, true},
  };
  for (const auto& c : cases) EXPECT_EQ(qc->noneToday(bound, chem, c.t), c.none) << SQLTime(c.t);
}

}  // namespace
}  // namespace sv::service
