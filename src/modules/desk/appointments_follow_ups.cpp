// Who should be coming back: every consultation with a review date in a range, and whether the
// patient has returned to that doctor, booked with them, or is due. Nothing is stored; the list
// is worked out from the consultations, visits and bookings on every call.
#include <chrono>

#include "core/ctx.hpp"
#include "modules/desk/appointments.hpp"
#include "modules/desk/queries.hpp"
#include "store/db.hpp"

namespace sv::service {

FollowUpList Appointments::FollowUpsDue(const Ctx& ctx, std::string_view from, std::string_view to,
                                        std::int64_t doctorId) const {
  const Time now = clock_->now();
  FollowUpList out{.today = localDay(now)};
  const Time today = midnight(now);
  out.followUps = db_->All(ctx, q::appointment_follow_ups, out.today, from, to, doctorId, doctorId);
  for (auto& f : out.followUps) {
    if (!f.cameBackOn.empty()) {
      f.status = "back";
      f.bookedFor.clear();
    } else if (!f.bookedFor.empty()) {
      f.status = "booked";
    } else if (f.dueOn < out.today) {
      f.status = "overdue";
      if (auto due = startOfDay(f.dueOn)) {
        const auto days = std::chrono::round<std::chrono::days>(today - *due).count();
        if (days > 0) f.daysOverdue = days;
      }
    } else {
      f.status = f.dueOn == out.today ? "due" : "upcoming";
    }
    if (f.status == "due" || f.status == "overdue") ++out.due;
  }
  return out;
}

FollowUpList Appointments::FollowUps(const Ctx& ctx) const {
  const Time today = midnight(clock_->now());
  return FollowUpsDue(ctx, localDay(addDate(today, 0, 0, -30)), localDay(addDate(today, 0, 0, 7)), 0);
}

}  // namespace sv::service
