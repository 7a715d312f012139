// The cells of the shelf's tables that are worked out from a record alone.
#include <gtest/gtest.h>

#include "modules/desk/appointments.hpp"
#include "modules/reports/reports.hpp"

namespace sv::service {
namespace {

FollowUp followUp(std::string status) {
  FollowUp f;
  f.status = std::move(status);
  return f;
}

TEST(FollowUpStatus, EachStatusReadsAsTheDeskSaysIt) {
  auto back = followUp("back");
  back.cameBackOn = "2025-03-14";
  auto booked = followUp("booked");
  booked.bookedFor = "2025-03-20 10:30";
  auto bookedNoSlot = followUp("booked");
  bookedNoSlot.bookedFor = "2025-03-20";
  auto oneDay = followUp("overdue");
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

}  // namespace
}  // namespace sv::service
