// Laboratory quality control: the Westgard rules and the statistics as tables, then on both
// databases the controls with their targets and change log, filing results as the analyser side
// does, typed runs judged against the history and the other levels, placing and discarding, and
// the transactions that keep a run from being half filed or checked twice.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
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
using test::FakeClock;
using test::refusal;
using Zs = std::vector<double>;
using Rules = std::vector<std::string>;

TEST(Westgard, JudgesTheValueAgainstItsHistoryAndTheOtherLevels) {
  struct Case {
    // h holds the level's own earlier z-scores, newest first, and o those of the other levels. The
    // order matters: in {-1.5, -1.2, -1.1, 3} the old 3 is beyond the four values that 4-1s looks
    // at.
    Zs h, o;
    double z;
    // 1-2s is listed only when no other rule is broken: 2.5 alone gives 1-2s, but after 1.5, 1.2
    // and 1.1 it gives 4-1s only.
    Rules rules;
    // The limits themselves are allowed: 2 is in, and 3 is a warning while 3.001 is rejected. 4-1s
    // and 10x only warn, whereas 1-3s, 2-2s and R-4s reject. For 10x the value itself counts as
    // the tenth, so nine earlier ones on its side are needed and eight are not enough.
    const char* verdict;
  } cases[] = {
      {{}, {}, 3, {"1-2s"}, "warning"},
      {{}, {}, -3, {"1-2s"}, "warning"},
      {{}, {}, 3.001, {"1-3s"}, "rejected"},
      {{}, {}, 2, {}, "in"},
      {{2.1}, {}, 2.5, {"2-2s"}, "rejected"},
      {{-2.1}, {}, -2.5, {"2-2s"}, "rejected"},
      {{-2.1}, {}, 2.5, {"1-2s"}, "warning"},
      {{1.9}, {2.3}, 2.5, {"2-2s"}, "rejected"},
      {{1.9}, {-2.2}, 2.5, {"R-4s"}, "rejected"},
      {{1.9}, {2.2}, -2.5, {"R-4s"}, "rejected"},
      {{-2.2}, {}, 2.5, {"1-2s"}, "warning"},  // R-4s looks across levels only
      {{2.5}, {}, 3.5, {"1-3s", "2-2s"}, "rejected"},
      {{1.5, 1.2, 1.1}, {}, 2.5, {"4-1s"}, "warning"},
      {{1.5, 1.2}, {}, 2.5, {"1-2s"}, "warning"},
      {{1.5, 1.2, 0.9}, {}, 1.5, {}, "in"},
      {{-1.5, -1.2, -1.1, 3}, {}, -1.1, {"4-1s"}, "warning"},
      {Zs(9, -0.1), {}, -0.5, {"10x"}, "warning"},
      {Zs(8, -0.1), {}, -0.5, {}, "in"},
      {Zs(9, 0.1), {}, -0.5, {}, "in"},
      {Zs(9, 1.5), {}, 2.5, {"4-1s", "10x"}, "warning"},
  };
  for (const auto& c : cases) {
    auto j = Westgard(c.h, c.o, c.z);
    EXPECT_EQ(j.rules, c.rules) << c.z << " after " << c.h.size();
    EXPECT_EQ(j.verdict, c.verdict) << c.z << " after " << c.h.size();
  }
}

TEST(StatsOf, GivesTheSampleSDAndTheCVInPerCent) {
  struct Case {
    Zs values;
    // In order n, mean, SD and CV. For 100, 102 and 98 the squares sum to 8; divided by n - 1 = 2
    // that is 4, so the SD is 2 and the CV 2 per cent. One value gives an SD of 0, and a mean of 0
    // gives a CV of 0 instead of a division by zero.
    QCStats stats;
  } cases[] = {
      {{100, 102, 98}, {3, 100, 2, 2}},
      {{5}, {1, 5, 0, 0}},
      {{-1, 1}, {2, 0, 1.4142, 0}},
      {{}, {0, 0, 0, 0}},
      {{1, 2, 2}, {3, 1.6667, 0.5774, 34.6}},
      {{-10, -12}, {2, -11, 1.4142, 12.9}},
  };
  for (const auto& c : cases) {
    auto s = statsOf(c.values);
    EXPECT_EQ(s.n, c.stats.n);
    // Exact comparison works because the results come back rounded, mean and SD to four decimals
    // and CV to one: 0.5774 / 1.6667 becomes 34.6. A negative mean still gives a positive CV, as
    // -11 does with 12.9.
    EXPECT_DOUBLE_EQ(s.mean, c.stats.mean) << c.values.size();
    EXPECT_DOUBLE_EQ(s.sd, c.stats.sd) << c.values.size();
    EXPECT_DOUBLE_EQ(s.cv, c.stats.cv) << c.values.size();
  }
}

TEST(ControlLabel, PutsTheLevelBeforeTheName) {
  EXPECT_EQ(controlLabel("2", "Chem"), "2 \u00b7 Chem");
  // Without a level the separator goes too.
  EXPECT_EQ(controlLabel("", "Chem"), "Chem");
}

using test_qc::kMorning;

class LabQCOnBoth : public test_qc::QCOnBoth {
 protected:
  // Builds an unsaved control. Name and lot are the same for every control, so tests tell them
  // apart by analyser and level.
  QCControl form(std::int64_t on, std::string level, std::vector<QCTarget> targets, std::string sample = "") {
    return {.analyserId = on, .name = "Chem", .level = std::move(level), .lot = "L1", .sampleName = std::move(sample),
            .active = true, .targets = std::move(targets)};
  }
  std::int64_t added(const QCControl& c) { return qc->SaveControl(bound, c, by).id; }
  // With the default target of 100 and SD 2, z is (value - 100) / 2, so 105 stands for 2.5 and 107
  // for 3.5. Most numbers in the tests below are chosen this way.
  std::int64_t glucose(std::string level = "2", double mean = 100, double sd = 2) {
    return added(form(chem, std::move(level), {{.code = "GLU", .mean = mean, .sd = sd}}));
  }
  QCRun enter(std::int64_t control, double value, const std::string& code = "GLU") {
    return qc->Enter(bound, control, {{code, value}}, by);
  }
  // Empties the client's queue and counts what was waiting, so a second call counts only the
  // messages sent since the first. Each must be a lab message of kind qc.
  std::int64_t events(realtime::Hub::Registration& reg) {
    std::int64_t n = 0;
    bool closed = false;
    while (auto got = reg.client->Messages().TryNext(closed)) {
      EXPECT_NE(got->find(R"("topic":"lab","kind":"qc")"), std::string::npos) << *got;
      ++n;
    }
    return n;
  }
  // Only messages sent after this call are counted, so a test registers once its preparation is
  // done.
  realtime::Hub::Registration listening() { return hub.Register(clinic, staff, {{"lab.verify", ""}}); }
  // Makes every rejection fail to be written, as a full disk or a lost connection would.
  void rejectionsFail() {
    // The trigger stops the insert into qc_rejections only, so runs and values can still be
    // written before the failure. That is what lets a test see whether they are undone.
    if (GetParam() == Backend::SQLite) {
      db->Exec(bound,
               "CREATE TRIGGER no_rejections BEFORE INSERT ON qc_rejections BEGIN SELECT RAISE(ABORT, 'disk full'); END");
      return;
    }
    // Postgres needs a trigger function before the trigger itself, and both are created through
    // the super connection instead of db.
    hosted->super->Exec(ctx,
                        "CREATE FUNCTION no_rejections() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$ BEGIN RAISE EXCEPTION 'disk full'; END $$");
    hosted->super->Exec(ctx,
                        "CREATE TRIGGER no_rejections BEFORE INSERT ON qc_rejections "
                        "FOR EACH ROW EXECUTE FUNCTION no_rejections()");
  }

};

INSTANTIATE_TEST_SUITE_P(Databases, LabQCOnBoth, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

TEST_P(LabQCOnBoth, ASaveIsRefusedWithItsSentence) {
  // One control with a run and one without: the first may no longer change its lot, while the
  // second still can but may not move to another analyser.
  const auto withRuns = glucose("2");
  enter(withRuns, 100);
  const auto bare = glucose("3");
  glucose("1", 50, 1);
  db->Exec(bound, "UPDATE qc_controls SET sample_name = 'QC-1' WHERE level = '1'");
  auto target = [](std::string code, double sd = 2) { return QCTarget{.code = std::move(code), .mean = 100, .sd = sd}; };
  // Starts from the stored control, so that a case differs from it only in the field it changes.
  auto edit = [&](std::int64_t id) {
    auto c = qc->control(bound, *db, id);
    c.targets = {target("GLU")};
    return c;
  };
  // Codes and sample names are compared without regard to case or outer spaces: "glu" repeats "
  // GLU ", and " qc-1 " is the taken QC-1. The dates are judged against the fixture's day, 10
  // March 2026.
  struct Case {
    const char* what;
    QCControl c;
    const ErrorKind* kind;
  } cases[] = {
      {"a repeated code", form(chem, "4", {target("glu"), target(" GLU ")}), &ErrControlForm},
      {"an empty code", form(chem, "4", {target("  ")}), &ErrControlForm},
      {"an SD of 0", form(chem, "4", {target("GLU", 0)}), &ErrControlForm},
      {"a negative SD", form(chem, "4", {target("GLU", -1)}), &ErrControlForm},
      {"no name", [&] { auto c = form(chem, "4", {}); c.name = "  "; return c; }(), &ErrControlForm},
      {"a short date", [&] { auto c = form(chem, "4", {}); c.useUntil = "2026-3-1"; return c; }(), &ErrControlForm},
      {"an impossible date", [&] { auto c = form(chem, "4", {}); c.useUntil = "2026-02-30"; return c; }(),
       &ErrControlForm},
      {"yesterday's lot", [&] { auto c = form(chem, "4", {}); c.useUntil = "2026-03-09"; return c; }(), &ErrLotLapsed},
      {"another lot with runs", [&] { auto c = edit(withRuns); c.lot = "L2"; return c; }(), &ErrNewLot},
      {"another analyser", [&] { auto c = edit(bare); c.analyserId = haem; return c; }(), &ErrNewLot},
      {"a name in use", form(chem, "4", {}, " qc-1 "), &ErrSampleNameTaken},
      {"a name in use, edited", [&] { auto c = edit(bare); c.sampleName = "QC-1"; return c; }(), &ErrSampleNameTaken},
      {"an unknown analyser", form(chem + haem + 100, "4", {}), &ErrNotFound},
      {"an unknown control", [&] { auto c = edit(bare); c.id = bare + 100; return c; }(), &ErrNotFound},
  };
  // Packs both counts into one number, controls in the thousands and targets below, so one
  // comparison covers both tables as long as there are fewer than 1000 targets.
  const auto before = count("SELECT COUNT(*) FROM qc_controls") * 1000 + count("SELECT COUNT(*) FROM qc_targets");
  for (const auto& c : cases) {
    auto text = refusal([&] { qc->SaveControl(bound, c.c, by); }, c.kind);
    if (c.kind != &ErrNotFound) {
      EXPECT_EQ(text, c.kind->text) << c.what;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM qc_controls") * 1000 + count("SELECT COUNT(*) FROM qc_targets"), before);

  // What an edit may do: keep a lapsed date, change the lot before the first run, and reuse a
  // sample name once its holder is retired.
  auto lapsed = edit(withRuns);
  lapsed.useUntil = "2026-03-09";
  EXPECT_TRUE(qc->SaveControl(bound, lapsed, by).expired);
  auto relot = edit(bare);
  relot.lot = "L2";
  EXPECT_EQ(qc->SaveControl(bound, relot, by).lot, "L2");
  // The last day of use still counts, so a date equal to today has not expired.
  auto today = form(chem, "5", {});
  today.useUntil = "2026-03-10";
  EXPECT_FALSE(qc->SaveControl(bound, today, by).expired);
}

TEST_P(LabQCOnBoth, TargetsKeepWhatASaveLeavesAsItIsAndLogEveryChange) {
  auto saved = qc->SaveControl(
      bound,
      form(chem, "2", {{.code = "Glu", .mean = 100, .sd = 2}, {.code = "UREA", .mean = 30, .sd = 1},
                       {.code = "CREA", .mean = 1, .sd = 0.1}}),
      by);
  ASSERT_EQ(saved.targets.size(), 3u);
  // The form gave no analyte or unit: for Glu they are filled in on saving, while UREA stays
  // without a name and is accepted all the same.
  EXPECT_EQ(saved.targets[0].analyte, "Glucose");
  EXPECT_EQ(saved.targets[0].unit, "mg/dL");
  EXPECT_EQ(saved.targets[1].analyte, "");
  // A new target is logged as a change with no old values, so three targets give three entries.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qc_target_changes WHERE old_mean IS NULL AND runs = 0"), 3);
  // Changed behind the service's back, to show below that a save leaves the row of an unchanged
  // target alone.
  db->Exec(bound, "UPDATE qc_targets SET source = 'own' WHERE code = 'UREA'");

  auto again = saved;
  // One of each kind: GLU changes its SD, urea stays as it is and CREA is left out, which removes
  // it. Both codes are spelled differently from the stored ones.
  again.targets = {{.code = "GLU", .mean = 100, .sd = 2.5}, {.code = "urea", .mean = 30, .sd = 1}};
  saved = qc->SaveControl(bound, again, by);
  ASSERT_EQ(saved.targets.size(), 2u);
  // The stored spelling stays; the code in the form serves only to find the target.
  EXPECT_EQ(saved.targets[0].code, "Glu");
  EXPECT_EQ(saved.targets[0].sd, 2.5);
  EXPECT_EQ(saved.targets[0].source, "insert");
  EXPECT_EQ(saved.targets[1].code, "UREA");
  EXPECT_EQ(saved.targets[1].source, "own");
  // Three entries from the first save and one for the new SD of Glu. The unchanged UREA and the
  // removal of CREA add none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qc_target_changes"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qc_target_changes WHERE code = 'Glu' AND old_mean = 100 AND old_sd = 2 "
                  "AND sd = 2.5 AND source = 'insert'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qc_target_changes WHERE code = 'CREA'"), 1);  // removed, still logged
}

TEST_P(LabQCOnBoth, ControlsListByAnalyserActiveFirstWithTheirRuns) {
  // Level 2 is created first and then retired, so finding level 1 at the top shows that the list
  // does not simply follow the ids.
  const auto two = glucose("2");
  const auto one = glucose("1");
  auto retired = qc->control(bound, *db, two);
  retired.active = false;
  qc->SaveControl(bound, retired, by);
  enter(one, 100);
  added(form(haem, "N", {}));

  auto all = qc->Controls(bound, chem, true);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, one);
  EXPECT_EQ(all[0].runs, 1);
  EXPECT_EQ(all[0].analyser, "Chem");
  EXPECT_EQ(all[1].id, two);
  EXPECT_FALSE(all[1].active);
  // Analyser 0 means all analysers, and false leaves out the retired control, so one control of
  // each analyser remains.
  auto active = qc->Controls(bound, 0, false);
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].id, one);
  EXPECT_EQ(active[1].analyser, "Haem");
  EXPECT_TRUE(qc->Controls(bound, chem + haem + 100, true).empty());
  // A retired control takes no more runs and is reported as not found.
  EXPECT_EQ(refusal([&] { enter(two, 100); }, &ErrNotFound), ErrNotFound.text);
}

TEST_P(LabQCOnBoth, TwoSavesOfOneSampleNameAtOnceStoreOneControl) {
  // Whether the two threads really overlap is up to the scheduler, so the race is tried four
  // times, each with a fresh name.
  for (int round = 0; round < 4; ++round) {
    const auto name = "QC-R" + std::to_string(round);
    std::atomic<int> saved{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        // Each thread works on a context of its own and gives it back through release, on the
        // refused path too.
        auto [mine, release] = own();
        try {
          // The levels differ between the threads, so the sample name is the only thing that can
          // clash.
          qc->SaveControl(mine, form(chem, "L" + std::to_string(round) + std::to_string(i), {}, name), by);
          ++saved;
        } catch (const Error& e) {
          EXPECT_TRUE(is(e, ErrSampleNameTaken)) << e.what();
          ++refused;
        }
        release();
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(saved.load(), 1);
    EXPECT_EQ(refused.load(), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM qc_controls WHERE sample_name = '" + name + "'"), 1);
  }
}

TEST_P(LabQCOnBoth, FilingTakesControlResultsAndLeavesPatientsResults) {
  const auto known = glucose("2");
  db->Exec(bound, "UPDATE qc_controls SET sample_name = 'QC-24180-2' WHERE id = ?", known);
  using analyser::Result;
  struct Case {
    const char* what;
    Result result;
    bool filed;
    std::int64_t control;  // 0: unplaced
    const char* sample;
    std::vector<std::pair<std::string, double>> values;
    const char* verdict;
  } cases[] = {
      {"lower-case qc", {.sample = " qc-7 ", .values = {{"GLU", 101.0}}}, true, 0, "QC-7", {{"GLU", 101}}, "unplaced"},
      {"a patient's Q", {.sample = "Q", .values = {{"GLU", 101.0}}}, false, 0, "", {}, ""},
      {"a patient's", {.sample = "S-260310-0001", .values = {{"GLU", 101.0}}}, false, 0, "", {}, ""},
      {"marked, no id", {.sample = "", .values = {{"GLU", 99.0}}, .control = true}, true, 0, "", {{"GLU", 99}}, "unplaced"},
      {"text values only", {.sample = "qc-24180-2", .values = {{"GLU", std::nullopt}, {"", 3.0}}}, true, known,
       "QC-24180-2", {}, "in"},
      {"a code twice", {.sample = "QC-24180-2", .values = {{"GLU", 99.0}, {"UREA", 30.0}, {"glu", 101.0}}}, true, known,
       "QC-24180-2", {{"GLU", 101}, {"UREA", 30}}, "in"},
  };
  // File answers whether the result belonged to a control. For a patient's result it returns false
  // and writes nothing, even when the sample id is a bare "Q".
  for (const auto& c : cases) {
    const auto runs = count("SELECT COUNT(*) FROM qc_runs");
    EXPECT_EQ(qc->File(bound, chem, "H|\\^&|||", false, c.result), c.filed) << c.what;
    if (!c.filed) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM qc_runs"), runs) << c.what;
      continue;
    }
    // The filed run is the newest one, and File returns only a bool, so its id is read back as the
    // highest.
    std::int64_t id = 0;
    db->QueryRow(bound, "SELECT MAX(id) FROM qc_runs").scan(id);
    auto run = qc->Run(bound, id);
    EXPECT_EQ(run.controlId.value_or(0), c.control) << c.what;
    // The sample id is stored trimmed and in capitals: " qc-7 " becomes QC-7. No control has that
    // name, so the run is kept unplaced.
    EXPECT_EQ(run.sample, c.sample) << c.what;
    EXPECT_EQ(run.verdict, c.verdict) << c.what;
    EXPECT_FALSE(run.byHand);
    ASSERT_EQ(run.values.size(), c.values.size()) << c.what;
    // Values without a number or a code are dropped, and a run left with none is still filed. When
    // a code comes twice the later value wins but keeps the first one's place and spelling: 99
    // then 101 is stored as GLU 101, ahead of UREA.
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_EQ(run.values[i].code, c.values[i].first) << c.what;
      EXPECT_EQ(run.values[i].value, c.values[i].second) << c.what;
      // Without a control there is no target to judge by, so the values of an unplaced run carry
      // no verdict.
      if (!c.control) {
        EXPECT_EQ(run.values[i].verdict, "") << c.what;
      }
    }
  }
  // The untargeted test of a placed run.
  std::int64_t last = 0;
  db->QueryRow(bound, "SELECT MAX(id) FROM qc_runs").scan(last);
  // The last case put UREA second, and its control has a target for GLU only.
  EXPECT_EQ(qc->Run(bound, last).values[1].verdict, "no_target");
  // Four of the six cases are filed, each with the analyser's text kept as it was received.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qc_runs WHERE raw = 'H|\\^&|||'"), 4);
}

TEST_P(LabQCOnBoth, TypedRunsAreJudgedAgainstTheHistoryAndRejectionsOpenAtTheRunsTime) {
  const auto two = glucose("2");
  auto reg = listening();
  // 104.2 gives z = 2.1: beyond 2 SD but with nothing before it, so it is only a warning.
  auto first = enter(two, 104.2);
  EXPECT_EQ(first.verdict, "warning");
  ASSERT_EQ(first.values.size(), 1u);
  EXPECT_EQ(first.values[0].rules, Rules{"1-2s"});
  EXPECT_EQ(first.values[0].z, 2.1);
  EXPECT_EQ(first.control, "2 \u00b7 Chem");
  EXPECT_TRUE(first.byHand);
  EXPECT_EQ(first.at, "10 Mar 10:00 AM");
  EXPECT_EQ(events(reg), 1);

  clock.advance(std::chrono::minutes(5));
  // 105 gives z = 2.5, the second in a row beyond 2 SD on the same side, so 2-2s rejects it
  // although neither value would be rejected alone.
  auto second = enter(two, 105);
  EXPECT_EQ(second.verdict, "rejected");
  EXPECT_EQ(second.values[0].rules, Rules{"2-2s"});
  // Times are stored in UTC and shown in local time: the first run showed 10:00 AM, and five
  // minutes later is 04:35 in the table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qc_rejections WHERE closed_at IS NULL AND code = 'GLU' AND rules = '2-2s' "
                  "AND opened_at = '2026-03-10 04:35:00'"),
            1);

  // The rejected 105 is not history: the next value is judged after 104.2 alone.
  clock.advance(std::chrono::minutes(5));
  EXPECT_EQ(enter(two, 100.5).verdict, "in");
  // The history finds the code whatever its case and gives the newest first: 0.25 from 100.5, then
  // 2.1 from 104.2.
  auto h = qc->history(bound, *db, two, "glu", 1000000, {.mean = 100, .sd = 2});
  ASSERT_EQ(h.size(), 2u);
  EXPECT_DOUBLE_EQ(h[0], 0.25);
  EXPECT_DOUBLE_EQ(h[1], 2.1);

  // Values keyed other than the targets are ignored.
  EXPECT_EQ(refusal([&] { enter(two, 100, "glu"); }, &ErrNoQCValue), ErrNoQCValue.text);
  // These are the runs of 105 and 100.5; the refused entry sent no message.
  EXPECT_EQ(events(reg), 2);
}

TEST_P(LabQCOnBoth, StoredZIsRoundedToTwoDecimals) {
  struct Case {
    double value;
    double z;
    const char* verdict;
  } cases[] = {{106, 3, "warning"}, {106.002, 3, "rejected"}, {104.008, 2, "warning"}, {95.9, -2.05, "warning"}};
  // The verdict uses the unrounded z: 106.002 gives 3.001 and is rejected, though the stored 3
  // looks the same as that of 106, which only warns. 104.008 gives 2.004 in the same way.
  for (const auto& c : cases) {
    // An analyser each, so that no case is another's other level.
    const auto on = analyser("Z" + std::to_string(c.value));
    auto run = enter(added(form(on, "2", {{.code = "GLU", .mean = 100, .sd = 2}})), c.value);
    EXPECT_EQ(run.values[0].z, c.z) << c.value;
    EXPECT_EQ(run.values[0].verdict, c.verdict) << c.value;
  }
}

TEST_P(LabQCOnBoth, OtherLevelsCountWithinTheHourAndOnlyWithATarget) {
  const auto two = glucose("2");
  const auto three = glucose("3", 200, 10);
  const auto untargeted = added(form(chem, "4", {{.code = "UREA", .mean = 30, .sd = 1}}));
  // Level 3 now has targets for both codes and level 4 for UREA only, so a GLU value on level 4
  // has nothing to be measured against.
  db->Exec(bound, "INSERT INTO qc_targets (control_id, code, mean, sd) VALUES (?, 'UREA', 30, 1)", three);
  enter(two, 103.8);  // history: z 1.9
  clock.advance(std::chrono::minutes(1));
  // Another level's glucose value, accepted but without a target there, counts for nothing.
  qc->record(bound, chem, untargeted, "", "", false, 0, {"GLU"}, {{"GLU", 300}});
  // Marked as accepted by hand, so that the missing target is the only reason left for not
  // counting it.
  db->Exec(bound, "UPDATE qc_values SET verdict = 'in' WHERE value = 300");
  struct Case {
    int minutesBefore;
    double otherValue;
    Rules rules;
  } cases[] = {{20, 223, {"2-2s"}}, {20, 178, {"R-4s"}}, {61, 223, {"1-2s"}}, {60, 178, {"R-4s"}}};
  // Level 3 has mean 200 and SD 10, so 223 is z = 2.3 and 178 is -2.2. Against the 2.5 of level 2
  // the first breaks 2-2s and the second R-4s. At 60 minutes the other level still counts, at 61
  // it no longer does.
  for (const auto& c : cases) {
    // Three hours put the level 3 runs of earlier cases outside the hour, so each case sees only
    // its own.
    clock.advance(std::chrono::hours(3));
    const auto runAt = clock.now();
    // The clock is set back to enter the other level's run first, then returned so that level 2 is
    // judged at runAt.
    clock.set(runAt - std::chrono::minutes(c.minutesBefore));
    enter(three, c.otherValue);
    clock.set(runAt);
    // The same history every time: the previous values of level 2 are put back out of reach.
    db->Exec(bound, "UPDATE qc_values SET verdict = 'rejected' WHERE run_id IN "
                    "(SELECT id FROM qc_runs WHERE control_id = ?) AND value <> 103.8",
             two);
    auto run = enter(two, 105);
    EXPECT_EQ(run.values[0].rules, c.rules) << c.minutesBefore << " " << c.otherValue;
  }
}

TEST_P(LabQCOnBoth, PlacingAndDiscardingUnplacedRuns) {
  const auto two = glucose("2");
  const auto named = glucose("3");
  db->Exec(bound, "UPDATE qc_controls SET sample_name = 'QC-TAKEN' WHERE id = ?", named);
  const auto other = added(form(haem, "N", {}));
  // Control 0 leaves the run unplaced: the value is stored but not judged until Place gives it a
  // control.
  auto unplaced = [&](const std::string& sample, double value) {
    return qc->record(bound, chem, 0, sample, "", false, 0, {"GLU"}, {{"GLU", value}});
  };

  const auto taken = unplaced("QC-TAKEN", 101);
  // Placing judges the run as if it had been filed there: 101 is z = 0.5, so both the run and its
  // value are in.
  auto placed = qc->Place(bound, taken, two);
  EXPECT_EQ(placed.verdict, "in");
  EXPECT_EQ(placed.values[0].verdict, "in");
  EXPECT_EQ(qc->control(bound, *db, two).sampleName, "");  // another control has that name

  const auto run = unplaced("QC-NEW", 107);
  // The control exists but belongs to another analyser, and a run can be placed only on a control
  // of its own.
  EXPECT_EQ(refusal([&] { qc->Place(bound, run, other); }, &ErrNotFound), ErrNotFound.text);
  placed = qc->Place(bound, run, two);
  EXPECT_EQ(placed.verdict, "rejected");
  EXPECT_EQ(placed.controlId.value_or(0), two);
  // The control had no sample name, so it takes over that of the placed run.
  EXPECT_EQ(qc->control(bound, *db, two).sampleName, "QC-NEW");
  // Once placed, a run can be neither placed again nor discarded, so its verdict and its rejection
  // are not made twice or lost.
  EXPECT_EQ(refusal([&] { qc->Place(bound, run, two); }, &domain::ErrRunMovedOn), domain::ErrRunMovedOn.text);
  EXPECT_EQ(refusal([&] { qc->Discard(bound, run); }, &domain::ErrRunMovedOn), domain::ErrRunMovedOn.text);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qc_rejections"), 1);

  const auto stray = unplaced("QC-9", 99);
  qc->Discard(bound, stray);
  // Discarding removes the values together with the run, so later calls find nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qc_values WHERE run_id = " + std::to_string(stray)), 0);
  EXPECT_EQ(refusal([&] { qc->Run(bound, stray); }, &ErrNotFound), ErrNotFound.text);
  EXPECT_EQ(refusal([&] { qc->Place(bound, stray, two); }, &ErrNotFound), ErrNotFound.text);
}

TEST_P(LabQCOnBoth, TwoPlacingsAtOnceCheckTheRunOnce) {
  const auto two = glucose("2");
  for (int round = 0; round < 4; ++round) {
    // 107 is z = 3.5, so every placing that goes through opens a rejection, which makes a double
    // check countable at the end.
    const auto run = qc->record(bound, chem, 0, "", "", false, 0, {"GLU"}, {{"GLU", 107}});
    std::atomic<int> placed{0}, movedOn{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&] {
        auto [mine, release] = own();
        try {
          qc->Place(mine, run, two);
          ++placed;
        } catch (const Error& e) {
          EXPECT_TRUE(is(e, domain::ErrRunMovedOn)) << e.what();
          ++movedOn;
        }
        release();
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(placed.load(), 1);
    EXPECT_EQ(movedOn.load(), 1);
  }
  // One for each of the four rounds. A run checked by both threads would have left more.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qc_rejections"), 4);
}

TEST_P(LabQCOnBoth, ACheckThatFailsLeavesNoRunAndTellsNoScreen) {
  const auto two = glucose("2");
  const auto three = glucose("3");
  db->Exec(bound, "UPDATE qc_controls SET sample_name = 'QC-K' WHERE id = ?", three);
  // Recorded before rejections are made to fail and before the client listens, so it is neither
  // hindered nor counted.
  const auto unplacedRun = qc->record(bound, chem, 0, "QC-X", "", false, 0, {"GLU"}, {{"GLU", 107}});
  rejectionsFail();
  auto reg = listening();
  const auto rows = count("SELECT COUNT(*) FROM qc_runs") * 1000 + count("SELECT COUNT(*) FROM qc_values");
  // The three calls cover each way to a check: typing, filing and placing. All use 107, which is
  // rejected and so reaches the failing insert.
  EXPECT_NE(refusal([&] { enter(two, 107); }).find("disk full"), std::string::npos);
  refusal([&] { qc->File(bound, chem, "", false, {.sample = "QC-K", .values = {{"GLU", 107.0}}}); });
  refusal([&] { qc->Place(bound, unplacedRun, two); });
  EXPECT_EQ(count("SELECT COUNT(*) FROM qc_runs") * 1000 + count("SELECT COUNT(*) FROM qc_values"), rows);
  EXPECT_EQ(qc->Run(bound, unplacedRun).verdict, "unplaced");
  // The sample name is taken over in the same transaction as the check, so QC-X must not remain on
  // the control when the placing is undone.
  EXPECT_EQ(qc->control(bound, *db, two).sampleName, "");
  // The message to the screens may go out only after the commit; sent earlier, it would announce
  // runs that were then undone.
  EXPECT_EQ(events(reg), 0);
  // A run that opens no rejection still files.
  EXPECT_EQ(enter(two, 100).verdict, "in");
  EXPECT_EQ(events(reg), 1);
}

TEST_P(LabQCOnBoth, OwnStatisticsCountOnlyAcceptedValues) {
  const auto two = glucose("2");
  // 120 is z = 10 and is rejected; the other three lie within 1 SD and are accepted.
  for (double v : {100.0, 102.0, 98.0, 120.0}) {
    enter(two, v);
    clock.advance(std::chrono::minutes(1));
  }
  auto s = qc->own(bound, two, "glu");
  // The three accepted values give mean 100 and SD 2. Had 120 been counted, n would be 4 and the
  // mean 105.
  EXPECT_EQ(s.n, 3);
  EXPECT_EQ(s.mean, 100);
  EXPECT_EQ(s.sd, 2);
  EXPECT_EQ(s.cv, 2);
}

}  // namespace
}  // namespace sv::service
