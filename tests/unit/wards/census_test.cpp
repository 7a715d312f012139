// The midnight census on both databases, on the clinic's clock in Kolkata: who is in a bed at a
// midnight, the nights a run writes and catches up, and the board's last night and today.
#include <gtest/gtest.h>

#include <string>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/ctx.hpp"
#include "core/time.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/wards.hpp"
#include "store/db.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"
#include "unit/wards/stays_fixture.hpp"

namespace sv::service {
namespace {

using sv::test::Backend;
using test::local;

// Checks the count of patients in bed at each local midnight: the count itself, the nights a run
// writes, and the board's figures for last night and today. Stays are admitted through the service
// and their times then rewritten in the table, so a test can place them on any day. runAt() moves
// the clock and makes one run, and rows() reads back what is written for this clinic. The order of
// these calls matters, because a night once written is not counted again when a stay changes
// later.
class MidnightCensus : public test::WardStays {
 protected:
  // A stay in bed `bedIndex` from `admitted` to `discharged` (local; "" for none), cancelled at
  // `cancelled` when given.
  std::int64_t stay(int bedIndex, const std::string& admitted, const std::string& discharged = "",
                    const std::string& cancelled = "") {
    // Admission is refused for a taken bed, so stays open at the same time need different bed
    // indexes.
    const auto id = stays->Admit(bound, input(patient(), bed(bedIndex)), by).id;
    // Replaces the time given at admission; the columns hold the value local() makes from clinic
    // time.
    db->Exec(bound, "UPDATE admissions SET admitted_at = ? WHERE id = ?", local(admitted), id);
    if (!discharged.empty())
      db->Exec(bound, "UPDATE admissions SET discharged_at = ? WHERE id = ?", local(discharged), id);
    if (!cancelled.empty())
      db->Exec(bound, "UPDATE admissions SET cancelled_at = ? WHERE id = ?", local(cancelled), id);
    return id;
  }
  void runAt(const std::string& when) {
    // The clock is set first because a run writes nights up to the clock's local day.
    clock.set(local(when));
    stays->RecordCensus(bound);
  }
  // Every row written: (day, in beds, beds), by day.
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> rows() {
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> out;
    // Days are stored as YYYY-MM-DD, so ordering them as text is ordering them by date.
    auto r = db->Query(bound, "SELECT day, in_beds, beds FROM bed_census ORDER BY day");
    while (r.next()) {
      std::string day;
      std::int64_t inBeds = 0, beds = 0;
      r.scan(day, inBeds, beds);
      out.emplace_back(day, inBeds, beds);
    }
    return out;
  }
};

using Rows = std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>;

TEST_P(MidnightCensus, APatientIsInABedAtAMidnightOnlyWhenThereAsItStrikes) {
  struct Case {
    const char* name;
    std::string admitted, discharged, cancelled;
    std::vector<std::pair<std::string, std::int64_t>> at;  // midnight (local day) → counted
  };
  // A stay counts when it was admitted before the midnight and not discharged before it. Admitted
  // at 00:00 on the 2nd gives 0 that night and 1 on the 3rd; discharged at 00:00 on the 2nd still
  // gives 1 for the 2nd. A cancelled stay counts at no midnight, not even one before its
  // cancelling.
  const std::vector<Case> cases = {
      {"in and out within a day", "2026-03-01 10:00", "2026-03-01 18:00", "",
       {{"2026-03-01", 0}, {"2026-03-02", 0}}},
      {"across one midnight", "2026-03-01 23:50", "2026-03-02 00:10", "",
       {{"2026-03-01", 0}, {"2026-03-02", 1}, {"2026-03-03", 0}}},
      {"admitted at the stroke", "2026-03-02 00:00", "", "", {{"2026-03-02", 0}, {"2026-03-03", 1}}},
      {"discharged at the stroke", "2026-03-01 12:00", "2026-03-02 00:00", "", {{"2026-03-02", 1}, {"2026-03-03", 0}}},
      {"still open", "2026-03-01 12:00", "", "", {{"2026-03-01", 0}, {"2026-03-02", 1}, {"2026-03-09", 1}}},
      {"cancelled later", "2026-03-01 12:00", "", "2026-03-04 09:00", {{"2026-03-02", 0}, {"2026-03-05", 0}}},
  };
  int bedIndex = 0;
  for (const auto& c : cases) {
    // Every case gets a new bed, and its stay is cancelled after the checks so that it adds
    // nothing to the counts of later cases.
    const auto id = stay(bedIndex++, c.admitted, c.discharged, c.cancelled);
    for (const auto& [day, want] : c.at)
      EXPECT_EQ(stays->inBedsAt(bound, *startOfDay(day)), want) << c.name << " at " << day;
    // Out of the way of the next case.
    db->Exec(bound, "UPDATE admissions SET cancelled_at = admitted_at WHERE id = ?", id);
  }
}

TEST_P(MidnightCensus, ARunWritesEveryNightFromTheFirstStayUpToTodayOnce) {
  stay(0, "2026-03-01 15:00");
  stay(1, "2026-03-02 11:00", "2026-03-03 10:00");
  stay(2, "2026-03-01 16:00", "", "2026-03-01 17:00");
  // The first stay came on the 1st, so the first night is the 2nd. Both stays are in on the 3rd,
  // one has left by the 4th, and the cancelled one is never counted.
  runAt("2026-03-04 09:00");
  EXPECT_EQ(rows(), (Rows{{"2026-03-02", 1, 10}, {"2026-03-03", 2, 10}, {"2026-03-04", 1, 10}}));

  // Six missed nights, the 5th to the 10th, join the three already written.
  runAt("2026-03-10 20:00");
  ASSERT_EQ(rows().size(), 9u);
  EXPECT_EQ(rows().back(), (std::tuple<std::string, std::int64_t, std::int64_t>{"2026-03-10", 1, 10}));

  // This run writes the 11th with one patient. The run half an hour later must leave that row
  // alone, although a fresh count would now give two.
  runAt("2026-03-11 00:05");
  // Admitted after the first run of the night with a time before its midnight: not recounted.
  stay(3, "2026-03-10 22:00");
  runAt("2026-03-11 00:35");
  const auto all = rows();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all.back(), (std::tuple<std::string, std::int64_t, std::int64_t>{"2026-03-11", 1, 10}));
}

TEST_P(MidnightCensus, NothingIsWrittenBeforeTheFirstStayNorBeforeItsFirstNight) {
  runAt("2026-03-04 09:00");
  EXPECT_TRUE(rows().empty()) << "no stay yet";
  stay(0, "2026-03-04 10:00");
  runAt("2026-03-04 23:59");
  EXPECT_TRUE(rows().empty()) << "its first midnight has not come";
  // The night is due at the stroke itself: a run at exactly 00:00 already writes it.
  runAt("2026-03-05 00:00");
  EXPECT_EQ(rows(), (Rows{{"2026-03-05", 1, 10}}));
}

TEST_P(MidnightCensus, NightsCaughtUpCarryTheBedsOfTheRunThatWritesThem) {
  // Two beds more than the fixture's ten make the 12 of the first two nights.
  WardInput in{.name = "Private"};
  for (int i = 1; i <= 2; ++i) in.beds.push_back({.label = "P" + std::to_string(i)});
  const auto extra = wards->Save(bound, in);
  stay(0, "2026-03-01 15:00");
  runAt("2026-03-03 09:00");
  // The ward was still open at the midnights of the 4th and 5th, but both are written by the run
  // after its closing, so both get 10 beds.
  db->Exec(bound, "UPDATE wards SET closed_at = ? WHERE id = ?", local("2026-03-05 08:00"), extra.id);
  // Out of use and waiting to be cleaned are beds of the house still.
  db->Exec(bound, "UPDATE beds SET out_reason = 'leaking tap' WHERE id = ?", bed(8));
  db->Exec(bound, "UPDATE beds SET cleaning_since = ? WHERE id = ?", local("2026-03-05 07:00"), bed(9));
  runAt("2026-03-05 09:00");
  EXPECT_EQ(rows(), (Rows{{"2026-03-02", 1, 12}, {"2026-03-03", 1, 12}, {"2026-03-04", 1, 10}, {"2026-03-05", 1, 10}}));
}

TEST_P(MidnightCensus, AFailedWriteStopsTheRunAndKeepsTheNightsBeforeIt) {
  stay(0, "2026-03-01 15:00");
  // A trigger refuses only the row of 4 March, so the run fails midway with nights on both sides
  // of it. The two databases need different trigger syntax, and on Postgres it is created through
  // hosted->super.
  if (GetParam() == Backend::SQLite) {
    db->Exec(bound, "CREATE TRIGGER census_full BEFORE INSERT ON bed_census WHEN NEW.day = '2026-03-04' "
                    "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  } else {
    hosted->super->Exec(ctx, "CREATE FUNCTION census_full() RETURNS trigger AS $$ BEGIN IF NEW.day = '2026-03-04' THEN "
                  "RAISE EXCEPTION 'disk full'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
    hosted->super->Exec(ctx, "CREATE TRIGGER census_full BEFORE INSERT ON bed_census FOR EACH ROW EXECUTE FUNCTION census_full()");
  }
  clock.set(local("2026-03-06 09:00"));
  try {
    stays->RecordCensus(bound);
    // FAIL() returns from the test rather than throwing, so the handler below does not swallow it.
    FAIL() << "the failed write was reported as done";
  } catch (const std::exception& e) {
    // rfind with position 0 matches only at the start: the message must open with what was being
    // done, then carry the database's own reason.
    EXPECT_EQ(std::string(e.what()).rfind("writing the midnight count: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("disk full"), std::string::npos) << e.what();
  }
  // Nights are kept one by one: the 2nd and 3rd survive the failure, and the 5th and 6th are not
  // written past the gap.
  EXPECT_EQ(rows(), (Rows{{"2026-03-02", 1, 10}, {"2026-03-03", 1, 10}}));
}

TEST_P(MidnightCensus, ALastDayThatDoesNotReadIsAnErrorAndWritesNothing) {
  stay(0, "2026-03-01 15:00");
  // As text this sorts after any day beginning with a digit, so it stands as the last day written.
  db->Exec(bound, "INSERT INTO bed_census (day, in_beds, beds) VALUES ('March 3', 1, 10)");
  clock.set(local("2026-03-06 09:00"));
  EXPECT_THROW(stays->RecordCensus(bound), Error);
  // The one row left is the one planted above.
  EXPECT_EQ(rows().size(), 1u);
}

TEST_P(MidnightCensus, TwoRunsAtOnceWriteEachNightOnce) {
  stay(0, "2026-03-01 15:00");
  // Nineteen nights are due, the 2nd to the 20th, which gives the two runs room to overlap.
  clock.set(local("2026-03-20 09:00"));
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; ++i)
    runs.emplace_back([&] {
      auto [c, done] = own();
      try {
        stays->RecordCensus(c);
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        failures.push_back(e.what());
      }
      done();
    });
  for (auto& r : runs) r.join();
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(failures.empty()) << failures.front();
  const auto all = rows();
  // A night written twice or skipped would change the 19.
  ASSERT_EQ(all.size(), 19u);
  EXPECT_EQ(std::get<0>(all.front()), "2026-03-02");
  EXPECT_EQ(std::get<0>(all.back()), "2026-03-20");
}

TEST_P(MidnightCensus, AnotherClinicsNightsNeitherHoldOursBackNorShow) {
  // The other clinic's last day is later than our run. If it were taken for ours, nothing would
  // seem due and no night would be written.
  otherClinic([&](const Ctx& c) { db->Exec(c, "INSERT INTO bed_census (day, in_beds, beds) VALUES ('2026-03-09', 7, 9)"); });
  stay(0, "2026-03-01 15:00");
  runAt("2026-03-03 09:00");
  EXPECT_EQ(rows(), (Rows{{"2026-03-02", 1, 10}, {"2026-03-03", 1, 10}}));
}

TEST_P(MidnightCensus, LastNightIsTheWrittenCountElseCountedLiveWithoutWriting) {
  clock.set(local("2026-03-04 09:00"));
  // With neither a stay nor a written night the count is still given: today's date, nobody in, all
  // ten beds.
  auto none = stays->lastNight(bound);
  EXPECT_EQ(none.day, "2026-03-04");
  EXPECT_EQ(none.inBeds, 0);
  EXPECT_EQ(none.beds, 10);

  const auto id = stay(0, "2026-03-02 15:00");
  // Writes the 3rd and the 4th, the two rows that must still be alone at the end.
  runAt("2026-03-04 09:00");
  // A discharge back-dated over the night written does not change it.
  db->Exec(bound, "UPDATE admissions SET discharged_at = ? WHERE id = ?", local("2026-03-03 12:00"), id);
  auto written = stays->lastNight(bound);
  EXPECT_EQ(written.day, "2026-03-04");
  EXPECT_EQ(written.inBeds, 1);

  // No run has been made for the 5th, so it is counted live: the first stay is now discharged on
  // the 3rd and only the new one is in bed.
  clock.set(local("2026-03-05 00:30"));
  stay(1, "2026-03-04 20:00");
  auto live = stays->lastNight(bound);
  EXPECT_EQ(live.day, "2026-03-05");
  EXPECT_EQ(live.inBeds, 1);
  EXPECT_EQ(live.beds, 10);
  EXPECT_EQ(rows().size(), 2u) << "the live count is not written";
}

TEST_P(MidnightCensus, TodayListsWhoCameInWhoIsGoingHomeAndWhoLeft) {
  // stay() hands back only the admission's id, so the patient is reached through it.
  auto named = [&](std::int64_t id, const std::string& name) {
    db->Exec(bound, "UPDATE patients SET name = ? WHERE id = (SELECT patient_id FROM admissions WHERE id = ?)", name,
             id);
  };
  clock.set(local("2026-03-05 15:00"));
  auto empty = stays->today(bound);
  EXPECT_TRUE(empty.cameIn.empty() && empty.goingHome.empty() && empty.left.empty() && empty.held.empty());

  // The later arrival is created first, so the expected order can only come from the admission
  // times.
  named(stay(0, "2026-03-05 11:00"), "Later in");
  named(stay(1, "2026-03-05 08:00"), "Early in");
  named(stay(2, "2026-03-05 09:00", "", "2026-03-05 09:30"), "Cancelled in");
  const auto fit = stay(3, "2026-03-01 10:00");
  // Marked fit and not yet discharged is what puts a stay under going home.
  db->Exec(bound, "UPDATE admissions SET fit_at = ? WHERE id = ?", local("2026-03-05 10:00"), fit);
  named(fit, "Fit");
  named(stay(4, "2026-03-01 10:00", "2026-03-05 13:00"), "Gone home");
  named(stay(5, "2026-03-01 10:00", "2026-03-04 23:00"), "Gone yesterday");
  // Cancelled but with a discharge time today, it is listed among those who left, ahead of the
  // 13:00 discharge. "Cancelled in" has no discharge time and appears in neither list.
  const auto wrong = stay(6, "2026-03-04 10:00", "2026-03-05 12:00", "2026-03-05 12:00");
  named(wrong, "Cancelled out");

  auto t = stays->today(bound);
  EXPECT_EQ(t.cameIn, (std::vector<std::string>{"Early in", "Later in"}));
  EXPECT_EQ(t.goingHome, (std::vector<std::string>{"Fit"}));
  EXPECT_EQ(t.left, (std::vector<std::string>{"Cancelled out", "Gone home"}));
  EXPECT_TRUE(t.held.empty());
}

INSTANTIATE_TEST_SUITE_P(Databases, MidnightCensus, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         sv::test::backendName);

}  // namespace
}  // namespace sv::service
