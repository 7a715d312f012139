// The month a QC chart or log is asked for: only "YYYY-MM" reads, and its bounds are the clinic's
// local midnights, within the years the clock can hold. Then, on both databases, taking the lab's
// own mean and SD: one event after the commit, and nothing changed when its log cannot be written.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "realtime/client.hpp"
#include "realtime/hub.hpp"
#include "modules/lab/lab_qc.hpp"
#include "store/db.hpp"
#include "support/in_kolkata.hpp"
#include "unit/lab/qc_fixture.hpp"

namespace sv::service {
namespace {

using QCMonth = test::InKolkata;

// A month runs from its first local midnight to that of the next month. March 2026 starts at 00:00
// on 1 March in Kolkata, which is 18:30 UTC on 28 February, and ends at 18:30 UTC on 31 March.
// Empty text means the month that now falls in.
TEST_F(QCMonth, ReadsOnlyAYearAndATwoDigitMonth) {
  const auto now = *ParseSQLTime("2026-12-16 18:40:00");  // 17 December in Kolkata
  struct Case {
    const char* text;
    const char* month;
    const char* from;
    const char* to;
  } cases[] = {
      {"2026-03", "2026-03", "2026-02-28 18:30:00", "2026-03-31 18:30:00"},
      {"2024-02", "2024-02", "2024-01-31 18:30:00", "2024-02-29 18:30:00"},
      {"2026-12", "2026-12", "2026-11-30 18:30:00", "2026-12-31 18:30:00"},
      {"", "2026-12", "2026-11-30 18:30:00", "2026-12-31 18:30:00"},
      {"2199-12", "2199-12", "2199-11-30 18:30:00", "2199-12-31 18:30:00"},
  };
  for (const auto& c : cases) {
    auto m = qcMonth(c.text, now);
    EXPECT_EQ(m.month, c.month) << c.text;
    EXPECT_EQ(SQLTime(m.from), c.from) << c.text;
    EXPECT_EQ(SQLTime(m.to), c.to) << c.text;
  }
  // Several of these are exactly seven bytes long, such as "2026-3-", "+202-01" and the last one,
  // so a check of the length alone would let them through. "9999-12" and "1899-12" are well formed
  // and fail on the year.
  for (const char* bad : {"2026-3", "2026-13", "2026-00", "2026-3-", "2026/03", "26-03", "2026-03-01", "2026-03 ",
                          "-2026-0", "march", "9999-12", "1899-12", "0000-01", "+202-01", "\xff\xfe\xfd\xfc\xfb\xfa\xf9"}) {
    try {
      qcMonth(bad, now);
      ADD_FAILURE() << bad << " read as a month";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrNotFound)) << bad;
    }
  }
}

// Seeds a control with a given target of 100 and 2, and twenty in-range runs from which the lab's
// own target can be worked out.
class UseOwnOnBoth : public test_qc::QCOnBoth {
 protected:
  void SetUp() override {
    QCOnBoth::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    control = qc->SaveControl(bound,
                              {.analyserId = chem, .name = "Chem", .level = "2", .active = true,
                               .targets = {{.code = "GLU", .mean = 100, .sd = 2}}},
                              by)
                  .id;
    // One run a day, from 9 March back to 18 February. The values cycle through 100, 100.5, 101
    // and 101.5, five of each.
    for (int i = 0; i < 20; ++i) {
      auto run = db->InsertID(
          bound, "INSERT INTO qc_runs (analyser_id, control_id, verdict, received_at) VALUES (?, ?, 'in', ?)", chem,
          control, clock.now() - std::chrono::hours(24 * (i + 1)));
      db->Exec(bound, "INSERT INTO qc_values (run_id, code, value, verdict) VALUES (?, 'GLU', ?, 'in')", run,
               100 + (i % 4) * 0.5);
    }
    // Registered after the seeding, so events() does not count anything sent while the control was
    // saved.
    reg = hub.Register(clinic, staff, {{"lab.verify", ""}});
  }
  void TearDown() override {
    // Empty when SetUp returned early, so it is tested before the call.
    if (reg.unregister) reg.unregister();
    QCOnBoth::TearDown();
  }
  // Counting empties the queue, so a second call sees only what arrived since the first.
  std::int64_t events() {
    std::int64_t n = 0;
    bool closed = false;
    while (reg.client && reg.client->Messages().TryNext(closed)) ++n;
    return n;
  }
  // Reads a single row, which is enough because the control has GLU as its only target.
  std::string target() {
    std::string s;
    db->QueryRow(bound, "SELECT source FROM qc_targets WHERE control_id = ?", control)
        .scan(s);
    return s;
  }

  realtime::Hub::Registration reg;
  std::int64_t control = 0;
};

INSTANTIATE_TEST_SUITE_P(Databases, UseOwnOnBoth, ::testing::Values(test::Backend::SQLite, test::Backend::Postgres),
                         test::backendName);

TEST_P(UseOwnOnBoth, TakesTheOwnTargetAndTellsTheScreensOnce) {
  // The code is given in lower case and still finds the GLU target.
  auto chart = qc->UseOwn(bound, control, "glu", by);
  ASSERT_TRUE(chart.target);
  EXPECT_EQ(chart.target->source, "own");
  // The mean of the four values is 100.75. The squared deviations add up to 6.25; divided by 19,
  // not 20, the root is 0.57354, kept to four decimals as 0.5735.
  EXPECT_DOUBLE_EQ(chart.target->mean, 100.75);
  EXPECT_DOUBLE_EQ(chart.target->sd, 0.5735);
  ASSERT_EQ(chart.changes.size(), 2u);
  // The newest change comes first. Its 20 runs include eleven from February, so the figures are
  // not limited to the month the chart shows.
  EXPECT_EQ(chart.changes[0].at, "10 Mar 2026");
  EXPECT_EQ(chart.changes[0].runs, 20);
  EXPECT_EQ(chart.month, "2026-03");
  EXPECT_EQ(events(), 1);
}

TEST_P(UseOwnOnBoth, LeavesTheTargetAsItWasWhenItsChangeCannotBeLogged) {
  // The trigger makes the insert into the change log fail, which has to undo the new target as
  // well. Postgres needs a separate function for its trigger, and both are created through the
  // super connection.
  if (GetParam() == test::Backend::SQLite) {
    db->Exec(bound,
             "CREATE TRIGGER no_log BEFORE INSERT ON qc_target_changes BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  } else {
    hosted->super->Exec(ctx,
                        "CREATE FUNCTION no_log() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$ BEGIN RAISE EXCEPTION 'disk full'; END $$");
    hosted->super->Exec(ctx, "CREATE TRIGGER no_log BEFORE INSERT ON qc_target_changes FOR EACH ROW EXECUTE FUNCTION no_log()");
  }
  EXPECT_THROW(qc->UseOwn(bound, control, "GLU", by), Error);
  // "insert" is the source the target has had since SetUp saved the control.
  EXPECT_EQ(target(), "insert");
  EXPECT_EQ(count("SELECT COUNT(*) FROM qc_target_changes WHERE source = 'own'"), 0);
  EXPECT_EQ(events(), 0);
}

}  // namespace
}  // namespace sv::service
