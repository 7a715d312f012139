#include "modules/payroll/staff_leave.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "domain/records.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::Backend;

Time kolkata(const std::string& text) { return *ParseSQLTime(text + "+05:30"); }

class LeaveYearTest : public test::InKolkata {};

TEST_F(LeaveYearTest, TheYearBeginsOnTheFirstOfAprilAtLocalMidnight) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2027-03-31 23:59:59", "2026-04-01 00:00:00"}, {"2027-04-01 00:00:00", "2027-04-01 00:00:00"},
      {"2027-01-01 00:00:00", "2026-04-01 00:00:00"}, {"2026-12-31 23:59:59", "2026-04-01 00:00:00"},
      {"2026-04-01 00:00:01", "2026-04-01 00:00:00"}, {"2026-03-31 12:00:00", "2025-04-01 00:00:00"},
      {"2028-02-29 10:00:00", "2027-04-01 00:00:00"},
  };
  for (const auto& [at, began] : cases) EXPECT_EQ(leaveYear(kolkata(at)), kolkata(began)) << at;
  // 18:45 UTC on 31 March is already 1 April in Kolkata.
  EXPECT_EQ(leaveYear(*ParseSQLTime("2027-03-31 18:45:00+00:00")), kolkata("2027-04-01 00:00:00"));
}

class CountDaysTest : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    if (IsSkipped()) return;
    settings = std::make_unique<StaffSettingsService>(*db, Logger([](std::string_view) {}));
    leave = std::make_unique<StaffLeave>(*db, *settings, Logger([](std::string_view) {}));
    // Saturday 4 July closed; 15 August open, worked by some; 2 October closed.
    for (const auto& [day, open] : {std::pair{"2026-07-04", 0}, {"2026-08-15", 1}, {"2026-10-02", 0}})
      db->Exec(bound, "INSERT INTO holidays (day, name, clinic_open) VALUES (?, 'Holiday', ?)", day, open);
  }
  void TearDown() override {
    leave.reset();
    settings.reset();
    BothDatabases::TearDown();
  }
  std::unique_ptr<StaffSettingsService> settings;
  std::unique_ptr<StaffLeave> leave;
};

TEST_P(CountDaysTest, ClosedHolidaysAreNotCountedAndWeeklyOffsAre) {
  struct Case {
    std::string from, to;
    std::optional<std::int64_t> days;  // none: the range is refused
  };
  const std::vector<Case> cases = {
      {"2026-07-03", "2026-07-06", 3},       // Friday to Monday over the closed Saturday; the Sunday counts
      {"2026-07-04", "2026-07-04", 0},       // only a closed day
      {"2026-08-15", "2026-08-15", 1},       // an open holiday is a leave day
      {"2026-07-01", "2026-10-31", 121},     // 123 days, two closed
      {"2026-07-06", "2026-07-06", 1},
      {"2026-07-06", "2026-07-05", std::nullopt},
      {"2026-01-01", "2027-01-02", 365},     // 366 days after the first: 367 days, both closed ones out
      {"2026-01-01", "2027-01-03", std::nullopt},
      {"2027-02-28", "2028-02-29", 367},     // a leap day at the end
      {"2026-02-30", "2026-03-02", std::nullopt},
      {"2026-7-3", "2026-07-06", std::nullopt},
      {"", "2026-07-06", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.days) {
      EXPECT_EQ(leave->countDays(bound, c.from, c.to), *c.days) << c.from << " to " << c.to;
    } else {
      try {
        leave->countDays(bound, c.from, c.to);
        ADD_FAILURE() << c.from << " to " << c.to << " was counted";
      } catch (const Error& e) {
        EXPECT_TRUE(is(e, ErrLeaveSpan)) << e.what();
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Both, CountDaysTest, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

// On PostgreSQL only: SQLite lets one writer in at a time, so its asks never overlap.
class LeaveAskTest : public CountDaysTest {};

TEST_P(LeaveAskTest, TwoAsksInsideTheirTransactionsAtOnceMakeOneRequest) {
  // The first read of the settings writes the built-in kinds; done here, before the asks.
  const auto kinds = settings->Get(bound).leaveKinds;
  const auto casual = std::ranges::find(kinds, std::string("Casual"), &LeaveKind::name);
  ASSERT_NE(casual, kinds.end());
  const Staff asha{.id = staff, .name = "Asha"};
  std::vector<std::string> answers(2);
  std::vector<std::thread> threads;
  // Inserts into leave_requests wait behind this hold, so both asks are inside their transactions
  // before either commits. Without the lock on the asker's staff row both pass the overlap check
  // and wait at their insert; with it the second waits at the lock and checks after the first.
  hosted->super->InTx(ctx, [&](store::Tx& tx) {
    tx.Exec(ctx, "LOCK TABLE leave_requests IN SHARE MODE");
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        auto [mine, release] = own();
        try {
          leave->Ask(mine, asha, casual->id, "2026-10-01", "2026-10-01", "");
          answers[i] = "ok";
        } catch (const std::exception& e) {
          answers[i] = e.what();
        }
        release();
      });
    for (int tries = 0; tries < 3000; ++tries) {
      std::int64_t waiting = 0;
      hosted->super
          ->QueryRow(ctx,
                     "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND wait_event_type = 'Lock'")
          .scan(waiting);
      if (waiting == 2) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the asks did not both come to wait";
  });
  for (auto& t : threads) t.join();
  std::ranges::sort(answers);
  EXPECT_EQ(answers, (std::vector<std::string>{std::string(ErrLeaveOverlap.text), "ok"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM leave_requests"), 1);
}

INSTANTIATE_TEST_SUITE_P(Hosted, LeaveAskTest, ::testing::Values(Backend::Postgres), test::backendName);

}  // namespace
}  // namespace sv::service
