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
#include "store/db.hpp"

namespace sv::service {

namespace {

// Each clinic's delays are unique on the doctor and the day; PostgreSQL's index leads with the
// clinic. Saying a delay again replaces it in the same statement, so two desks saying it at once
// both succeed and the later stands.
constexpr std::string_view kDelaySQLite =
    "INSERT INTO doctor_delays (doctor_id, day, minutes, marked_by, created_at) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT (doctor_id, day) DO UPDATE SET minutes = excluded.minutes, marked_by = excluded.marked_by, "
    "created_at = excluded.created_at";
constexpr std::string_view kDelayPostgres =
    "INSERT INTO doctor_delays (doctor_id, day, minutes, marked_by, created_at) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT (clinic_id, doctor_id, day) DO UPDATE SET minutes = excluded.minutes, "
    "marked_by = excluded.marked_by, created_at = excluded.created_at";

}  // namespace

std::string clock12Of(int minutes) {
  minutes %= 24 * 60;
  int hour = minutes / 60 % 12;
  return fmt::format("{}:{:02d} {}", hour == 0 ? 12 : hour, minutes % 60, minutes < 12 * 60 ? "AM" : "PM");
}

std::map<std::int64_t, std::vector<std::string>> Appointments::leavesOn(const Ctx& ctx, std::string_view day) const {
  std::map<std::int64_t, std::vector<std::string>> out;
  try {
    auto rows = db_->Query(ctx,
                           "SELECT doctor_id, part FROM doctor_leave WHERE removed_at IS NULL AND from_day <= ? "
                           "AND to_day >= ? ORDER BY doctor_id, id",
                           day, day);
    while (rows.next()) {
      std::int64_t doctor = 0;
      std::string part;
      rows.scan(doctor, part);
      out[doctor].push_back(std::move(part));
    }
  } catch (const Error& e) {
    throw wrap(e, "reading leave");
  }
  return out;
}

std::map<std::int64_t, std::int64_t> Appointments::delaysOn(const Ctx& ctx, std::string_view day) const {
  std::map<std::int64_t, std::int64_t> out;
  try {
    auto rows = db_->Query(ctx, "SELECT doctor_id, minutes FROM doctor_delays WHERE day = ?", day);
    while (rows.next()) {
      std::int64_t doctor = 0, minutes = 0;
      rows.scan(doctor, minutes);
      out[doctor] = minutes;
    }
  } catch (const Error& e) {
    throw wrap(e, "reading delays");
  }
  return out;
}

std::vector<Leave> Appointments::Leaves(const Ctx& ctx, std::int64_t doctorId) const {
  std::vector<Leave> out;
  const auto since = localDay(addDate(clock_->now(), 0, -1, 0));
  try {
    auto rows = db_->Query(ctx,
                           "SELECT l.id, l.doctor_id, l.from_day, l.to_day, l.part, l.reason, COALESCE(s.name, ''), "
                           "l.created_at FROM doctor_leave l LEFT JOIN staff s ON s.id = l.marked_by "
                           "WHERE l.doctor_id = ? AND l.removed_at IS NULL AND l.to_day >= ? ORDER BY l.from_day, l.id",
                           doctorId, since);
    while (rows.next()) {
      Leave l;
      Time marked{};
      rows.scan(l.id, l.doctorId, l.from, l.to, l.part, l.reason, l.markedBy, marked);
      l.markedAt = dayMonth(marked) + ", " + clock12(marked);
      out.push_back(std::move(l));
    }
  } catch (const Error& e) {
    throw wrap(e, "reading leave");
  }
  return out;
}

void Appointments::MarkLeave(const Ctx& ctx, std::int64_t doctorId, std::int64_t staffId, const Leave& in) const {
  Timetable(ctx, doctorId);
  const Time now = clock_->now();
  if (!startOfDay(in.from) || !startOfDay(in.to) || in.to < in.from || in.to < localDay(now))
    throw refuse(ErrLeaveRange, 400);
  if (std::chrono::sys_days(dateOf(in.to)) - std::chrono::sys_days(dateOf(in.from)) > std::chrono::days(90))
    throw refuse(ErrLeaveTooLong, 400);
  const std::string part = in.part.empty() ? "day" : in.part;
  if (part != "day" && part != "morning" && part != "evening") throw refuse(ErrLeavePart, 400);
  try {
    db_->Exec(ctx,
              "INSERT INTO doctor_leave (doctor_id, from_day, to_day, part, reason, marked_by, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?)",
              doctorId, in.from, in.to, part, trimSpace(in.reason), staffId, now);
  } catch (const Error& e) {
    throw wrap(e, "marking leave");
  }
  hub_->Publish(ctx, {.topic = realtime::topic::Appointments,
                      .kind = realtime::kind::LeaveMarked,
                      .payload = realtime::payload::Doctor{doctorId}});
}

void Appointments::RemoveLeave(const Ctx& ctx, std::int64_t leaveId, std::int64_t staffId) const {
  store::ExecResult r;
  try {
    r = db_->Exec(ctx,
                  "UPDATE doctor_leave SET removed_at = ?, removed_by = ? WHERE id = ? AND removed_at IS NULL",
                  clock_->now(), staffId, leaveId);
  } catch (const Error& e) {
    throw wrap(e, "removing leave");
  }
  if (r.rowsAffected == 0) throw Error(ErrNotFound);
  hub_->Publish(ctx, {.topic = realtime::topic::Appointments, .kind = realtime::kind::LeaveRemoved});
}

Told Appointments::RunningLate(const Ctx& ctx, std::int64_t doctorId, std::int64_t minutes,
                               std::int64_t staffId) const {
  if (minutes != 0 && (minutes < 5 || minutes > 300)) throw refuse(ErrLateMinutes, 400);
  const auto doctor = Timetable(ctx, doctorId);
  const Time now = clock_->now();
  const auto today = localDay(now);
  if (minutes == 0) {
    try {
      db_->Exec(ctx, "DELETE FROM doctor_delays WHERE doctor_id = ? AND day = ?", doctorId, today);
    } catch (const Error& e) {
      throw wrap(e, "clearing the delay");
    }
  } else {
    try {
      db_->Exec(ctx, db_->Dialect().Name() == "postgres" ? kDelayPostgres : kDelaySQLite, doctorId, today, minutes,
                staffId, now);
    } catch (const Error& e) {
      throw wrap(e, "recording the delay");
    }
  }

  Told told;
  if (minutes > 0) {
    const auto p = localParts(now);
    const int clock = p.hour * 60 + p.minute;
    for (const auto& a : list(ctx, "a.doctor_id = ? AND a.day = ? AND a.status = 'booked'", doctorId, today)) {
      auto slot = clockOf(a.slot);
      if (!slot) continue;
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

void Appointments::tell(const Ctx& ctx, std::int64_t appointmentId, std::string_view reason, std::string_view text,
                        std::int64_t staffId, Told& counts) const {
  if (!messages_) throw Error(ErrMessagesNotSetUp);
  try {
    if (messages_->Notify(ctx, appointmentId, reason, text, staffId))
      ++counts.whatsapp;
    else
      ++counts.phone;
  } catch (const Error& e) {
    if (!is(e, ErrNoMobile)) throw;
    ++counts.phone;
  }
}

}  // namespace sv::service
