// The account's money rules at their edges, in whole paise, and the next bed-day of a stay counted
// by full days, which falls on the first 24-hour mark after now (a mark exactly now has passed).
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "modules/staybilling/stay_account.hpp"
#include "support/in_kolkata.hpp"

namespace sv::service {
namespace {

// Both marks are strict. The far mark lies at six fifths of the estimate: 120000 × 5 equals 100000
// × 6, so it is not passed, while 120001 × 5 = 600005 is. An estimate of zero or less sets neither
// mark, whatever was charged.
TEST(StayAccountMoney, TheEstimateIsPassedAndFarPassedOnlyAboveItsMarks) {
  const struct {
    std::int64_t estimate, charged;
    bool over, farOver;
  } cases[] = {
      {100000, 100000, false, false}, {100000, 100001, true, false}, {100000, 120000, true, false},
      {100000, 120001, true, true},   {0, 1, false, false},          {-5, 1, false, false},
      {1, 2, true, true},  // 2 × 5 = 10 > 1 × 6
  };
  for (const auto& c : cases) {
    const auto m = estimateMarks(Paise(c.estimate), Paise(c.charged));
    EXPECT_EQ(m.over, c.over) << c.estimate << " " << c.charged;
    EXPECT_EQ(m.farOver, c.farOver) << c.estimate << " " << c.charged;
  }
}

// The share is reached at equality: 800000 is exactly 80 percent of 1000000 and is due, 799999 is
// not. With nothing held, any positive unsettled amount or a deposit asked for is enough; once
// even 1 paisa is held, the asked amount no longer counts. The company cases are not due.
TEST(StayAccountMoney, MoreDepositIsDueByTheHeldShareOrAnythingOwedOrAsked) {
  const struct {
    bool company;
    std::int64_t unsettled, held, asked, percent;
    bool due;
  } cases[] = {
      {false, 0, 0, 0, 80, false},          {false, 1, 0, 0, 80, true},
      {false, 0, 0, 500000, 80, true},      {false, -5, 0, 0, 80, false},
      {false, 799999, 1000000, 0, 80, false}, {false, 800000, 1000000, 0, 80, true},
      {false, 0, 1, 500000, 80, false},
      {true, 900000, 0, 500000, 80, false}, {true, 900000, 1000, 0, 80, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(depositDue(c.company, Paise(c.unsettled), Paise(c.held), Paise(c.asked), c.percent), c.due)
        << c.unsettled << " " << c.held << " " << c.asked;
}

// Used and stay are added before comparing: 500000 + 400000 = 900000 is exactly ninety percent and
// near. Reaching the limit exactly is still near; one paisa more is over, and near is then false,
// so the two marks do not show together.
TEST(StayAccountMoney, ACompanyIsNearAtNinetyPercentAndOverOnlyPastItsLimit) {
  const struct {
    std::int64_t limit, used, stay;
    bool near, over;
  } cases[] = {
      {1000000, 500000, 399999, false, false},
      {1000000, 500000, 400000, true, false},
      {1000000, 0, 1000000, true, false},
      {1000000, 1000000, 1, false, true},
      {1000000, 0, 1000001, false, true},
  };
  for (const auto& c : cases) {
    // A fresh value for each case, because creditMarks writes near and over into the struct it is
    // given.
    CompanyLimit l{.limitPaise = Paise(c.limit), .usedPaise = Paise(c.used), .stayPaise = Paise(c.stay)};
    creditMarks(l);
    EXPECT_EQ(l.near, c.near) << c.used + c.stay;
    EXPECT_EQ(l.over, c.over) << c.used + c.stay;
  }
}

// The amounts themselves fit in 64 bits, but the scaled values compared do not: half of INT64_MAX
// times 5 is already too large. An Error is expected instead of a mark worked out from an
// overflowed number.
TEST(StayAccountMoney, AmountsPastWhatPaiseHoldAreRefusedNotWrapped) {
  EXPECT_THROW(estimateMarks(Paise(1), Paise(INT64_MAX / 2)), Error);
  EXPECT_THROW(depositDue(false, Paise(INT64_MAX / 10), Paise(1), Paise(), 80), Error);
}

// The inputs are UTC and the expected sentences are in Kolkata time, five and a half hours ahead,
// so 14:00:00 UTC reads as 7:30 PM.
class NextBedDay : public test::InKolkata {};

// Marks fall at the admission time plus whole days. One second before the mark on 16 Jan still
// names that day; exactly on it names 17 Jan. A time before admission names the admission itself,
// and an empty setting reads as midnight.
TEST_F(NextBedDay, MidnightOrTheFirstFullDayMarkAfterNow) {
  const auto at = [](const char* utc) { return *ParseSQLTime(utc); };
  // Admitted Wed 14 Jan 2026 at 7:30 PM in Kolkata.
  const auto admitted = at("2026-01-14 14:00:00");
  const struct {
    const char* bedDay;
    const char* now;
    const char* want;
  } cases[] = {
      {"midnight", "2026-01-16 04:30:00", "Tonight's bed-day posts at 12 AM."},
      {"", "2026-01-16 04:30:00", "Tonight's bed-day posts at 12 AM."},
      {"24h", "2026-01-16 04:30:00", "The next bed-day posts at 7:30 PM, Fri 16 Jan."},
      {"24h", "2026-01-14 14:00:00", "The next bed-day posts at 7:30 PM, Thu 15 Jan."},
      {"24h", "2026-01-16 13:59:59", "The next bed-day posts at 7:30 PM, Fri 16 Jan."},
      {"24h", "2026-01-16 14:00:00", "The next bed-day posts at 7:30 PM, Sat 17 Jan."},
      {"24h", "2026-01-14 10:00:00", "The next bed-day posts at 7:30 PM, Wed 14 Jan."},
  };
  for (const auto& c : cases) EXPECT_EQ(nextBedDaySentence(c.bedDay, admitted, at(c.now)), c.want) << c.now;
  // Without an admission time there is nothing to count full days from, so the sentence is empty.
  EXPECT_EQ(nextBedDaySentence("24h", std::nullopt, at("2026-01-16 04:30:00")), "");
}

}  // namespace
}  // namespace sv::service
