// The ward board on both databases where the service alone shows it: the early-warning score of
// the records joined to its stay, and the day of a stay turning at the first local midnight.
#include <gtest/gtest.h>

#include <string>

#include "core/time.hpp"
#include "modules/wards/admissions.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"
#include "unit/wards/stays_fixture.hpp"

namespace sv::service {
namespace {

using sv::test::Backend;
using test::local;

class Board : public test::WardStays {};

TEST_P(Board, AStaysScoreAndDayAreOnItsBed) {
  clock.set(local("2026-03-05 23:30"));
  const auto first = stays->Admit(bound, input(patient(), bed(0)), by).id;
  const auto second = stays->Admit(bound, input(patient(), bed(1)), by).id;
  // An admission is stamped at the database's time: put on the test's clock.
  db->Exec(bound, "UPDATE admissions SET admitted_at = ?", local("2026-03-05 23:30"));
  records.scores[second] = News2{.score = 7, .complete = true, .red = true, .risk = "high", .tellDoctor = true,
                                 .everyHours = 1};

  auto before = stays->Map(bound);
  const auto& beds = before.wards.at(0).beds;
  EXPECT_EQ(*beds.at(0).admissionId, first);
  EXPECT_FALSE(beds.at(0).news2.has_value()) << "a stay without vitals has no score";
  ASSERT_TRUE(beds.at(1).news2.has_value());
  EXPECT_EQ(beds.at(1).news2->score, 7);
  EXPECT_TRUE(beds.at(1).news2->red);
  EXPECT_EQ(*beds.at(0).day, 1);
  EXPECT_TRUE(beds.at(0).newToday.value_or(false));
  EXPECT_EQ(before.wards.at(0).free, 8);

  clock.set(local("2026-03-06 00:00"));
  auto after = stays->Map(bound);
  EXPECT_EQ(*after.wards.at(0).beds.at(0).day, 2);
  EXPECT_FALSE(after.wards.at(0).beds.at(0).newToday.has_value());
  EXPECT_EQ(after.lastNight.day, "2026-03-06");
  EXPECT_EQ(after.lastNight.inBeds, 2);
}

INSTANTIATE_TEST_SUITE_P(Databases, Board, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         sv::test::backendName);

}  // namespace
}  // namespace sv::service
