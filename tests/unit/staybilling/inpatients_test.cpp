// The inpatient list's money rules on whole paise at their edges, and how the list sorts and
// counts the stays it is given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/staybilling/inpatients.hpp"

namespace sv::service {
namespace {

// The share used is the unpaid part of the charges over the deposit held, cut to a whole percent:
// 900000 less 100001 paid is 799999, and over 1000000 that gives 79, one short of the 80 at which
// a deposit falls due. With nothing held the share is 0, and an asked deposit or any unpaid paisa
// makes it due. A paying company or a settled bill switches the due mark off.
TEST(InpatientMoney, TheDepositShareUsedAndDueAtTheirEdges) {
  const struct {
    std::int64_t charged, paid, held, asked, payer;
    bool settled;
    std::int64_t used;
    bool due;
  } cases[] = {
      {800000, 0, 1000000, 0, 0, false, 80, true},         // ₹8,000 unpaid of ₹10,000 held
      {799999, 0, 1000000, 0, 0, false, 79, false},        // a paisa less
      {900000, 100001, 1000000, 0, 0, false, 79, false},   // paid counts against the charges
      {0, 0, 0, 500000, 0, false, 0, true},                // nothing held, a deposit asked
      {1, 0, 0, 0, 0, false, 0, true},                     // nothing held, a paisa unpaid
      {0, 0, 0, 0, 0, false, 0, false},                    // nothing at all
      {900000, 0, 0, 500000, 7, false, 0, false},          // a company pays
      {900000, 0, 1000000, 0, 0, true, 90, false},         // settled
      {0, 100000, 300000, 0, 0, false, -33, false},        // more paid than charged: cut toward zero
  };
  for (const auto& c : cases) {
    // Designated initialisers must follow the order in which InpatientRow declares its fields.
    InpatientRow r{.chargedPaise = Paise(c.charged),
                   .paidPaise = Paise(c.paid),
                   .heldPaise = Paise(c.held),
                   .askedPaise = Paise(c.asked),
                   .settled = c.settled,
                   .payerId = c.payer};
    inpatientMoney(r, 80);
    EXPECT_EQ(r.usedPercent, c.used) << c.charged << " " << c.paid << " " << c.held;
    EXPECT_EQ(r.depositDue, c.due) << c.charged << " " << c.paid << " " << c.held;
    // Goes below zero when the deposit more than covers the bill: the first case gives 800000 - 0
    // - 1000000 = -200000.
    EXPECT_EQ(r.balancePaise, Paise(c.charged - c.paid - c.held));
  }
}

TEST(InpatientMoney, FarOverTheEstimateOnlyPastOneHundredAndTwentyPercent) {
  for (auto [charged, far] : {std::pair{120000, false}, std::pair{120001, true}}) {
    InpatientRow r{.chargedPaise = Paise(charged), .estimatePaise = Paise(100000)};
    inpatientMoney(r, 80);
    EXPECT_EQ(r.farOverEstimate, far) << charged;
  }
  // Without an estimate there is nothing to exceed; otherwise a single paisa would already count
  // as far over.
  InpatientRow none{.chargedPaise = Paise(1)};
  inpatientMoney(none, 80);
  EXPECT_FALSE(none.farOverEstimate);
}

// Charges and deposit grow with the id, so a total tells which stays went into it. The share and
// the due mark are set by hand, and the list must take them as given: worked out from these
// amounts, each share would be 1000 percent.
InpatientRow stay(std::int64_t id, std::string fitAt = "", std::int64_t payer = 0, bool due = false,
                  std::int64_t used = 0) {
  return {.admissionId = id,
          .fitAt = std::move(fitAt),
          .chargedPaise = Paise(100 * id),
          .heldPaise = Paise(10 * id),
          .usedPercent = used,
          .depositDue = due,
          .payerId = payer};
}

std::vector<std::int64_t> ids(const std::vector<InpatientRow>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.admissionId);
  return out;
}

TEST(InpatientList, InBedsSortByCompanyThenDueThenUsedThenId) {
  const auto list = inpatientList({stay(1, "", 9, true, 99), stay(2, "", 0, false, 95), stay(3, "", 0, true, 10),
                                   stay(4, "", 0, true, 50), stay(5, "", 0, true, 50), stay(6, "", 0, false, 100)},
                                  {}, 80);
  // Stay 1 comes last for its company, although it is due and at 99. Stays 4 and 5 tie at 50 and
  // fall back to the id, and due stay 3 at 10 still precedes stay 6 at 100.
  EXPECT_EQ(ids(list.inBeds), (std::vector<std::int64_t>{4, 5, 3, 6, 2, 1}));
}

TEST(InpatientList, FitToGoIsGoingEarliestFirstAndStillCounted) {
  const auto list = inpatientList({stay(1, "2026-01-16T09:00:00+05:30", 0, true), stay(2),
                                   stay(3, "2026-01-15T18:00:00+05:30"), stay(4, "2026-01-16T09:00:00+05:30")},
                                  {}, 75);
  // Stays 1 and 4 are fit at the same moment, so the id decides; the due mark on stay 1 plays no
  // part here.
  EXPECT_EQ(ids(list.going), (std::vector<std::int64_t>{3, 1, 4}));
  EXPECT_EQ(ids(list.inBeds), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(list.beds, 4);
  // Sums both lists: 100 times 1 + 2 + 3 + 4. The deposit held adds up the same way, and the one
  // stay counted as due is among those going.
  EXPECT_EQ(list.chargedPaise, Paise(1000));
  EXPECT_EQ(list.heldPaise, Paise(100));
  EXPECT_EQ(list.depositDue, 1);
  EXPECT_EQ(list.sharePercent, 75);
}

TEST(InpatientList, OnlyStaysThatLeftOwingOrHoldingAreUnsettledByIdAndNeverDue) {
  auto owing = stay(9, "", 0, true);
  // Nothing charged, but one paisa still held is enough to keep the stay on the list.
  auto holding = InpatientRow{.admissionId = 3, .heldPaise = Paise(1), .depositDue = true};
  auto squared = InpatientRow{.admissionId = 5, .chargedPaise = Paise(500), .paidPaise = Paise(500)};
  // Paying more than was charged leaves nothing owed and nothing held, so it is dropped like the
  // squared one.
  auto overpaid = InpatientRow{.admissionId = 7, .chargedPaise = Paise(500), .paidPaise = Paise(600)};
  const auto list = inpatientList({}, {owing, squared, holding, overpaid}, 80);
  EXPECT_EQ(ids(list.unsettled), (std::vector<std::int64_t>{3, 9}));
  // Both rows went in marked as due, so the list has to clear the mark itself.
  for (const auto& r : list.unsettled) EXPECT_FALSE(r.depositDue) << r.admissionId;
  // Stays that left count in none of the house's totals.
  EXPECT_EQ(list.beds, 0);
  EXPECT_EQ(list.chargedPaise, Paise());
  EXPECT_EQ(list.depositDue, 0);
}

}  // namespace
}  // namespace sv::service
