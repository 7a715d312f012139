// The cells of the shelf's tables that are worked out from a record alone, and the stock table's
// rows decided from its batches, with nothing read from a database.
#include <gtest/gtest.h>

#include "modules/desk/appointments.hpp"
#include "modules/reports/reports.hpp"

namespace sv::service {
namespace {

// Only the status is set; a test fills in the one date or count that its status reads.
FollowUp followUp(std::string status) {
  FollowUp f;
  f.status = std::move(status);
  return f;
}

// The text depends on the status first and then on the field that goes with it. A status that is
// not known reads "To come", the same as "upcoming".
TEST(FollowUpStatus, EachStatusReadsAsTheDeskSaysIt) {
  auto back = followUp("back");
  back.cameBackOn = "2025-03-14";
  auto booked = followUp("booked");
  booked.bookedFor = "2025-03-20 10:30";
  // A booking may hold a day without a time; the text then ends after the day, with no trailing
  // space.
  auto bookedNoSlot = followUp("booked");
  bookedNoSlot.bookedFor = "2025-03-20";
  auto oneDay = followUp("overdue");
  // One day needs the singular, "1 day ago".
  oneDay.daysOverdue = 1;
  auto threeDays = followUp("overdue");
  threeDays.daysOverdue = 3;
  const std::vector<std::pair<FollowUp, std::string>> cases{
      {followUp("due"), "Due today"},
      {back, "Came back 14 Mar"},
      {booked, "Booked 20 Mar 10:30"},
      {bookedNoSlot, "Booked 20 Mar"},
      {oneDay, "Missed \u00b7 1 day ago"},
      {threeDays, "Missed \u00b7 3 days ago"},
      {followUp("upcoming"), "To come"},
      {followUp("anything else"), "To come"},
  };
  for (const auto& [f, want] : cases) EXPECT_EQ(followUpStatus(f), want) << f.status;
}

// The minus sign comes with the number, so only the plus has to be added. Thousands are not
// grouped: -1000 stays "-1000".
TEST(SignedUnits, SignsAboveAndBelowZeroAndLeavesZeroEmpty) {
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {4, "+4"}, {1, "+1"}, {0, ""}, {-2, "-2"}, {-1000, "-1000"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(cell::signedUnits(n), want) << n;
}

// The last four arguments are the reorder level and the period's units received, sold and
// otherwise moved. Cost and MRP are the same for all batches, so the expected values follow from
// the quantities alone.
ShelfBatchRow batch(std::int64_t medicine, std::string name, std::string expiry, std::int64_t qty,
                    std::int64_t reorder = 0, std::int64_t received = 0, std::int64_t sold = 0,
                    std::int64_t other = 0) {
  return {.medicine = medicine, .name = std::move(name), .number = "B" + std::to_string(qty), .expiry = std::move(expiry),
          .reorder = reorder, .qty = qty, .received = received, .sold = sold, .other = other,
          .cost = Paise(100), .mrp = Paise(250)};
}

// Medicine name, on shelf and note of each row.
std::vector<std::vector<std::string>> decided(const std::vector<ShelfBatchRow>& batches, ShelfTally* tally = nullptr) {
  Table t;
  // The window runs from the current month to the last month that counts as expiring, both
  // included. shelfRows adds its rows to the table and returns the tally.
  const auto got = shelfRows(batches, {"2026-03", "2026-06"}, t);
  if (tally) *tally = got;
  std::vector<std::vector<std::string>> out;
  for (const auto& r : t.rows) out.push_back({r[1], r[7], r[10]});
  return out;
}

// Batches of one medicine stand next to each other in these lists. With a reorder level of 0, a
// medicine with nothing left is still low, as 0 is not above 0.
TEST(ShelfRows, AnEmptiedBatchShowsOnlyAsTheLastOfAMedicineWithNothing) {
  // An emptied batch beside a stocked one is left out; an out-of-stock medicine shows once, on its last.
  EXPECT_EQ(decided({batch(1, "Amox", "2028-01", 0), batch(1, "Amox", "2028-02", 7),
                     batch(2, "Ghost", "2028-01", 0), batch(2, "Ghost", "2028-02", 0)}),
            (std::vector<std::vector<std::string>>{{"Amox", "7", ""}, {"Ghost", "0", "Low"}}));
  // A batch with a movement in the period is listed even at 0; the medicine's untouched one is not.
  EXPECT_EQ(decided({batch(3, "Drops", "2028-01", 0, 0, 0, 0, -2), batch(3, "Drops", "2028-02", 0)}),
            (std::vector<std::vector<std::string>>{{"Drops", "0", "Low"}}));
}

// Low compares the medicine's whole stock with its reorder level, and reaching the level is
// enough: Split has 4 + 6 = 10 against 10 and is low on both rows, while Over has 11 and is not.
TEST(ShelfRows, NotesExpiryByTheWindowAndLowByTheMedicinesWholeStock) {
  ShelfTally tally;
  // Gone old is past its date but empty. It is listed because 3 were sold in the period, and it is
  // noted Low and not Expired, since nothing is left to expire.
  const auto rows = decided({batch(1, "Old", "2026-02", 5), batch(2, "This month", "2026-03", 5),
                             batch(3, "Edge", "2026-06", 5), batch(4, "Later", "2026-07", 5),
                             batch(5, "Gone old", "2026-01", 0, 0, 0, 3), batch(6, "Split", "2026-05", 4, 10),
                             batch(6, "Split", "2028-01", 6, 10), batch(7, "Over", "2028-01", 11, 10)},
                            &tally);
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"Old", "5", "Expired"},
                                                         {"This month", "5", "Expiring"},
                                                         {"Edge", "5", "Expiring"},
                                                         {"Later", "5", ""},
                                                         {"Gone old", "0", "Low"},
                                                         {"Split", "4", "Expiring \u00b7 Low"},
                                                         {"Split", "6", "Low"},
                                                         {"Over", "11", ""}}));
  // Counts batches with stock that are expired as well as expiring: Old, This month, Edge and
  // Split's first.
  EXPECT_EQ(tally.expiring, 4);
  EXPECT_EQ(tally.low, 2);  // a low medicine counts once, however many batches
  // The stock is 5 + 5 + 5 + 5 + 0 + 4 + 6 + 11 = 41 units, at 100 paise cost and 250 paise MRP
  // each.
  EXPECT_EQ(tally.atCost, Paise(100 * 41));
  EXPECT_EQ(tally.atMRP, Paise(250 * 41));
}

TEST(ShelfRows, NoBatchesGiveNoRowsAndZeroTotals) {
  Table t;
  const auto tally = shelfRows({}, {"2026-03", "2026-06"}, t);
  EXPECT_TRUE(t.rows.empty());
  // The totals row is written even without batches, with its two money cells at zero.
  EXPECT_EQ(t.totals, (std::vector<std::string>{"", "Total", "", "", "", "", "", "", "0.00", "0.00", ""}));
  EXPECT_EQ(tally.low, 0);
}

}  // namespace
}  // namespace sv::service
