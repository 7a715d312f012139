// Doctors' leave and delays: which parts of a day a doctor is away, today's delay, and telling
// the patients booked for what is left of the day when a late doctor will see them.
#include <chrono>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/desk/appointments.hpp"
#include "modules/desk/messages.hpp"
#include "modules/desk/queries.hpp"
#include "modules/desk/rows.hpp"
#include "store/db.hpp"

namespace sv::service {

// Minutes past midnight as a 12-hour clock. The remainder by 1440 carries a time pushed past
// midnight into the next day: 1450 becomes 10 and reads "12:10 AM", while 785 reads "1:05 PM".
// Hour 0 of either half is written as 12.
std::string clock12Of(int minutes) {
  minutes %= 24 * 60;
  int hour = minutes / 60 % 12;
  return fmt::format("{}:{:02d} {}", hour == 0 ? 12 : hour, minutes % 60, minutes < 12 * 60 ? "AM" : "PM");
}

// Groups the day's leave rows by doctor. Two leaves on one day, such as a morning and an evening,
// give that doctor two parts; a doctor with no row has no entry at all.
std::map<std::int64_t, std::vector<std::string>> Appointments::leavesOn(const Ctx& ctx, std::string_view day) const {
  std::map<std::int64_t, std::vector<std::string>> out;
  for (auto& l : db_->All(ctx, q::leave_parts_on_day, day, day)) out[l.doctorId].push_back(std::move(l.part));
  return out;
}

// A doctor with no delay row has no entry, so a missing key means on time. If the query gave a
// doctor two rows, the later one would win.
std::map<std::int64_t, std::int64_t> Appointments::delaysOn(const Ctx& ctx, std::string_view day) const {
  std::map<std::int64_t, std::int64_t> out;
  for (const auto& d : db_->All(ctx, q::leave_delays_on_day, day)) out[d.doctorId] = d.minutes;
  return out;
}

// The cut-off handed to the query is the local day one month back, so on 15 March it is 15
// February.
std::vector<Leave> Appointments::Leaves(const Ctx& ctx, std::int64_t doctorId) const {
  std::vector<Leave> out;
  const auto since = localDay(addDate(clock_->now(), 0, -1, 0));
  for (auto& r : db_->All(ctx, q::leave_of_doctor, doctorId, since))
    out.push_back({.id = r.id,
                   .doctorId = r.doctorId,
                   .from = std::move(r.fromDay),
                   .to = std::move(r.toDay),
                   .part = std::move(r.part),
                   .reason = std::move(r.reason),
                   .markedBy = std::move(r.markedBy),
                   .markedAt = dayMonth(r.createdAt) + ", " + clock12(r.createdAt)});
  return out;
}

void Appointments::MarkLeave(const Ctx& ctx, std::int64_t doctorId, std::int64_t staffId, const Leave& in) const {
  // Called only for its refusal: an id that is not a doctor throws here before anything is
  // written.
  Timetable(ctx, doctorId);
  const Time now = clock_->now();
  // Both days must parse before they are compared as text. Only the end is held against today, so
  // a leave that began earlier can still be marked while it runs.
  if (!startOfDay(in.from) || !startOfDay(in.to) || in.to < in.from || in.to < localDay(now))
    throw refuse(ErrLeaveRange, 400);
  // The gap between the two days is measured, so 90 passes and the longest leave covers 91 days
  // counting both ends.
  if (std::chrono::sys_days(dateOf(in.to)) - std::chrono::sys_days(dateOf(in.from)) > std::chrono::days(90))
    throw refuse(ErrLeaveTooLong, 400);
  const std::string part = in.part.empty() ? "day" : in.part;
  if (part != "day" && part != "morning" && part != "evening") throw refuse(ErrLeavePart, 400);
  db_->Exec(ctx, q::leave_insert, doctorId, in.from, in.to, part, trimSpace(in.reason), staffId, now);
  hub_->Publish(ctx, {.topic = realtime::topic::Appointments,
                      .kind = realtime::kind::LeaveMarked,
                      .payload = realtime::payload::Doctor{doctorId}});
}

void Appointments::RemoveLeave(const Ctx& ctx, std::int64_t leaveId, std::int64_t staffId) const {
  // No row changed means there was no such leave to remove, and the throw keeps the event from
  // going out for nothing.
  if (db_->Exec(ctx, q::leave_remove, clock_->now(), staffId, leaveId).rowsAffected == 0) throw Error(ErrNotFound);
  hub_->Publish(ctx, {.topic = realtime::topic::Appointments, .kind = realtime::kind::LeaveRemoved});
}

// Zero clears today's delay; otherwise it must be 5 to 300 minutes. The delay is stored first,
// then each patient still expected today is told, and the tally of how they were reached is
// returned.
Told Appointments::RunningLate(const Ctx& ctx, std::int64_t doctorId, std::int64_t minutes,
                               std::int64_t staffId) const {
  if (minutes != 0 && (minutes < 5 || minutes > 300)) throw refuse(ErrLateMinutes, 400);
  // Refuses an id that is not a doctor, and supplies the name and slot length the messages need.
  const auto doctor = Timetable(ctx, doctorId);
  const Time now = clock_->now();
  const auto today = localDay(now);
  if (minutes == 0)
    db_->Exec(ctx, q::leave_delay_clear, doctorId, today);
  else
    db_->Exec(ctx, q::leave_delay_record, doctorId, today, minutes, staffId, now);

  Told told;
  if (minutes > 0) {
    const auto p = localParts(now);
    const int clock = p.hour * 60 + p.minute;
    constexpr unsigned bookedToday =
        q::appointment_rows_when::doctor | q::appointment_rows_when::on_day | q::appointment_rows_when::booked;
    for (const auto& a : list(ctx, bookedToday, doctorId, today)) {
      auto slot = clockOf(a.slot);
      if (!slot) continue;
      // A token booking's slot is its session's start, so the patient's turn is worked out from
      // the token. Token 4 at 10:00 with 15-minute slots gives 600 + 3 * 15 = 645, or 10:45.
      // Without a token number the slot itself stands.
      const int expected = *slot + static_cast<int>((a.tokenNo.value_or(1) - 1) * doctor.slotMinutes);
      if (expected < clock) continue;
      tell(ctx, a.id, "late",
           fmt::format("{} is running about {} minutes late today, so your {} appointment will be nearer {}.",
                       doctor.doctorName, minutes, clock12Of(expected), clock12Of(expected + static_cast<int>(minutes))),
           staffId, told);
    }
  }
  hub_->Publish(ctx, {.topic = realtime::topic::Appointments, .kind = realtime::kind::DelayChanged});
  return told;
}

// Adds one to the tally for each patient: whatsapp when Notify reports true, phone when it reports
// false or the patient has no mobile, meaning the desk has to ring.
void Appointments::tell(const Ctx& ctx, std::int64_t appointmentId, std::string_view reason, std::string_view text,
                        std::int64_t staffId, Told& counts) const {
  if (!messages_) throw Error(ErrMessagesNotSetUp);
  try {
    if (messages_->Notify(ctx, appointmentId, reason, text, staffId))
      ++counts.whatsapp;
    else
      ++counts.phone;
  } catch (const Error& e) {
    // Only a missing mobile is an ordinary outcome here; other errors go up to the caller.
    if (!is(e, ErrNoMobile)) throw;
    ++counts.phone;
  }
}

}  // namespace sv::service
