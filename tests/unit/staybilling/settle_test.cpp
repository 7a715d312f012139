// How a settlement shares money out: the deposits set against the bills oldest first on both
// sides, the balance left over all the bills, and the balance paid now spread over them in order;
// and what is left of a deposit read without scanning every payment.
#include <gtest/gtest.h>

#include "core/ctx.hpp"
#include "modules/staybilling/settle.hpp"
#include "store/db.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace sv::service {
namespace {

// Builds bills in list order, which the tests read as oldest first. Ids run from 10 while the
// expected shares name bills by position from 0, so an id used in place of a position would not
// match.
std::vector<SettleBill> billsOwing(std::initializer_list<std::int64_t> owed) {
  std::vector<SettleBill> out;
  std::int64_t id = 10;
  for (auto o : owed) out.push_back({.id = id++, .owedPaise = Paise(o)});
  return out;
}

// Builds deposits the same way, with ids from 20, so that they overlap neither the positions nor
// the bill ids used here.
std::vector<SettleDeposit> depositsLeft(std::initializer_list<std::int64_t> left) {
  std::vector<SettleDeposit> out;
  std::int64_t id = 20;
  for (auto l : left) out.push_back({.id = id++, .leftPaise = Paise(l)});
  return out;
}

using Shares = std::vector<std::tuple<std::size_t, std::size_t, std::int64_t>>;

// Turns the shares into plain tuples of bill position, deposit position and paise, so a whole list
// compares at once. The order of the shares is therefore checked too.
Shares sharesOf(const std::vector<DepositShare>& shares) {
  Shares out;
  for (const auto& s : shares) out.emplace_back(s.bill, s.deposit, s.amount.value());
  return out;
}

// Each case checks the shares and what both lists hold afterwards. With bills of 60000 and 80000
// and two deposits of 100000, the first bill takes 60000 and leaves 40000; the second takes that
// 40000 and 40000 more, so the second deposit keeps 60000.
TEST(SettleShares, DepositsMeetTheBillsOldestFirstOnBothSides) {
  const struct {
    const char* name;
    std::vector<SettleBill> bills;
    std::vector<SettleDeposit> deposits;
    Shares shares;
    std::vector<std::int64_t> owedAfter, leftAfter;
  } cases[] = {
      {"one bill takes the first deposit whole, then part of the second",
       billsOwing({150000}), depositsLeft({100000, 100000}), {{0, 0, 100000}, {0, 1, 50000}}, {0}, {0, 50000}},
      {"the second bill takes what the first left, first deposit first",
       billsOwing({60000, 80000}), depositsLeft({100000, 100000}), {{0, 0, 60000}, {1, 0, 40000}, {1, 1, 40000}},
       {0, 0}, {0, 60000}},
      {"a bill already met takes nothing; the next one does",
       billsOwing({0, 500}), depositsLeft({1000}), {{1, 0, 500}}, {0, 0}, {500}},
      {"more owed than held: the rest stays owed",
       billsOwing({700, 900}), depositsLeft({300, 200}), {{0, 0, 300}, {0, 1, 200}}, {200, 900}, {0, 0}},
      {"a deposit with nothing left gives nothing", billsOwing({100}), depositsLeft({0, 100}), {{0, 1, 100}}, {0},
       {0, 0}},
      {"a bill paid beyond its total takes nothing", billsOwing({-50, 100}), depositsLeft({100}), {{1, 0, 100}},
       {-50, 0}, {0}},
      {"no deposits", billsOwing({100}), {}, {}, {100}, {}},
  };
  // Copies each case, because depositShares lowers owedPaise and leftPaise in the lists it is
  // given and the cases are const.
  for (auto c : cases) {
    EXPECT_EQ(sharesOf(depositShares(c.bills, c.deposits)), c.shares) << c.name;
    std::vector<std::int64_t> owed, left;
    for (const auto& b : c.bills) owed.push_back(b.owedPaise.value());
    for (const auto& d : c.deposits) left.push_back(d.leftPaise.value());
    EXPECT_EQ(owed, c.owedAfter) << c.name;
    EXPECT_EQ(left, c.leftAfter) << c.name;
  }
}

// A negative amount counts as zero in the sum: -500 and 300 give 300, where plain adding would
// give -200.
TEST(SettleShares, TheBalanceCountsOnlyWhatIsOwed) {
  EXPECT_EQ(balanceOf(billsOwing({})), Paise(0));
  EXPECT_EQ(balanceOf(billsOwing({100, 0, 250})), Paise(350));
  // Money paid beyond one bill's total belongs to that bill; it does not pay another.
  EXPECT_EQ(balanceOf(billsOwing({-500, 300})), Paise(300));
}

// There is one part for each bill, zeros included, so parts line up with bills by position. Paying
// 499 against 300 and 200 gives 300, then the remaining 199, and 1 stays owed on the last bill.
TEST(SettleShares, ThePaymentIsSpreadOverTheBillsInOrder) {
  const struct {
    const char* name;
    std::vector<SettleBill> bills;
    std::int64_t paying;
    std::vector<std::int64_t> parts, owedAfter;
  } cases[] = {
      {"the whole balance", billsOwing({300, 200}), 500, {300, 200}, {0, 0}},
      {"one paisa short leaves it on the last bill", billsOwing({300, 200}), 499, {300, 199}, {0, 1}},
      {"less than the first bill", billsOwing({300, 200}), 100, {100, 0}, {200, 200}},
      {"nothing paid", billsOwing({300}), 0, {0}, {300}},
      {"a bill met or paid beyond takes none", billsOwing({0, -40, 200}), 150, {0, 0, 150}, {0, -40, 50}},
  };
  for (auto c : cases) {
    std::vector<std::int64_t> parts, owed;
    // This has to run before owedPaise is read below, since payingShares takes each part off its
    // bill in c.bills.
    for (auto p : payingShares(c.bills, Paise(c.paying))) parts.push_back(p.value());
    for (const auto& b : c.bills) owed.push_back(b.owedPaise.value());
    EXPECT_EQ(parts, c.parts) << c.name;
    EXPECT_EQ(owed, c.owedAfter) << c.name;
  }
}

// Asks SQLite for its plan on a freshly migrated file, so dropping the index from the migrations,
// or changing it so that this lookup no longer uses it, fails here.
TEST(SettleDeposits, ThePaymentsOfADepositAreFoundByItsIndex) {
  Ctx ctx;
  test::TempDir dir("sv-settle");
  auto db = store::sqlite::Open(ctx, dir.file("sorvantile.db"));
  store::sqlite::Migrate(ctx, *db);
  std::string plan;
  // EXPLAIN QUERY PLAN describes the statement without running it, so no payments are needed.
  // Column 3 of each row holds the readable step, which names the index used.
  auto rows = db->Query(ctx, "EXPLAIN QUERY PLAN SELECT SUM(amount_paise) FROM payments WHERE deposit_id = 1");
  while (rows.next()) plan += rows.get<std::string>(3) + "\n";
  EXPECT_NE(plan.find("idx_payments_deposit"), std::string::npos) << plan;
}

}  // namespace
}  // namespace sv::service
