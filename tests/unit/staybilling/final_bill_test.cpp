// The final bill's heads: each line under the first head that fits, in the fixed order, with the
// room's days per ward and the count of visits; and when a stay is still open to settle.
#include <gtest/gtest.h>

#include "modules/staybilling/final_bill.hpp"

namespace sv::service {
namespace {

HeadLine headLine(std::string category, std::int64_t gross, std::int64_t visit = 7) {
  return {.category = std::move(category), .grossPaise = Paise(gross), .visitId = visit};
}

std::vector<std::pair<std::string, std::string>> headsOf(const std::vector<FinalBillHead>& heads) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : heads) out.emplace_back(h.head, h.detail);
  return out;
}

TEST(FinalBillHeads, EachLineGoesToTheFirstHeadThatFitsInTheFixedOrder) {
  const struct {
    HeadLine line;
    std::string head;
  } cases[] = {
      // The casualty visit wins over everything, even a bed-day or a doctor.
      {{.category = "bed", .grossPaise = Paise(1), .visitId = 3, .chargeKind = "bed", .doctor = true},
       "Casualty, before admission"},
      {{.category = "package", .grossPaise = Paise(1), .visitId = 7, .chargeKind = "bed"}, "Package"},
      {{.category = "bed", .grossPaise = Paise(1), .visitId = 7, .chargeKind = "day_care", .ward = "General"},
       "Room"},
      {{.category = "procedure", .grossPaise = Paise(1), .visitId = 7, .chargeKind = "nursing", .doctor = true},
       "Nursing"},
      {{.category = "lab", .grossPaise = Paise(1), .visitId = 7, .doctor = true}, "Doctors' visits"},
      {{.category = "procedure", .grossPaise = Paise(1), .visitId = 7, .routesTo = "lab"}, "Investigations"},
      {headLine("lab", 1), "Investigations"},
      {headLine("medicine", 1), "Medicines and consumables"},
      {headLine("consumable", 1), "Medicines and consumables"},
      {headLine("procedure", 1), "Procedures"},
      {headLine("emergency", 1), "Procedures"},
      // A bed line no posting wrote is no room charge.
      {headLine("bed", 1), "Other charges"},
      {headLine("registration", 1), "Other charges"},
  };
  for (const auto& c : cases) {
    const auto heads = billHeads({c.line}, 3, "");
    ASSERT_EQ(heads.size(), 1u) << c.head;
    EXPECT_EQ(heads[0].head, c.head);
  }
}

TEST(FinalBillHeads, HeadsComeInTheirOrderWithTheirDetailsAndNoneOfZero) {
  const std::vector<HeadLine> lines = {
      headLine("medicine", 300),
      {.category = "bed", .grossPaise = Paise(1000), .visitId = 7, .chargeKind = "bed", .ward = "ICU"},
      {.category = "consultation", .grossPaise = Paise(500), .visitId = 7, .doctor = true},
      {.category = "bed", .grossPaise = Paise(800), .visitId = 7, .chargeKind = "bed", .ward = "General"},
      headLine("package", 9000),
      {.category = "consultation", .grossPaise = Paise(500), .visitId = 7, .doctor = true},
      {.category = "bed", .grossPaise = Paise(800), .visitId = 7, .chargeKind = "bed", .ward = "General"},
      headLine("registration", 0),  // a head summing to 0 is left out
      headLine("lab", 200, 3),
  };
  const auto heads = billHeads(lines, 3, "Knee · 3 days included");
  EXPECT_EQ(headsOf(heads), (std::vector<std::pair<std::string, std::string>>{
                                {"Casualty, before admission", ""},
                                {"Package", "Knee · 3 days included"},
                                {"Room", "General 2 days, ICU 1 day"},
                                {"Doctors' visits", "2"},
                                {"Medicines and consumables", ""},
                            }));
  std::vector<std::int64_t> amounts;
  for (const auto& h : heads) amounts.push_back(h.amountPaise.value());
  EXPECT_EQ(amounts, (std::vector<std::int64_t>{200, 9000, 2600, 1000, 300}));
  // Without a casualty visit a line of visit 0 is no casualty line.
  EXPECT_EQ(billHeads({headLine("lab", 5, 0)}, 0, "")[0].head, "Investigations");
  EXPECT_TRUE(billHeads({}, 0, "").empty());
}

TEST(FinalBillOpen, OpenWhileSomethingIsOwedOrHeldAndNotLeftAsDues) {
  const struct {
    std::int64_t owed, held;
    bool settled;
    std::int64_t dues;
    bool open;
  } cases[] = {
      {0, 0, false, 0, false},    {-5, 0, false, 0, false}, {1, 0, false, 0, true},    {0, 1, false, 0, true},
      {100, 0, true, 100, false}, {100, 0, true, 99, true}, {100, 1, true, 100, true}, {0, 1, true, 0, true},
      {100, 0, false, 100, true},  // dues count only once settled
  };
  for (const auto& c : cases)
    EXPECT_EQ(finalOpen(Paise(c.owed), Paise(c.held), c.settled, Paise(c.dues)), c.open)
        << c.owed << " " << c.held << " " << c.settled << " " << c.dues;
}

}  // namespace
}  // namespace sv::service
