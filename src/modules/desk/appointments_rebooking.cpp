// Bookings that leave or a shorter week strand: telling the patient, moving the booking to the
// doctor's next free time; and giving a patient already waiting today to another doctor.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "domain/errors.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/desk/appointments.hpp"
#include "modules/desk/queries.hpp"
#include "modules/desk/rows.hpp"
#include "store/db.hpp"
#include "whatsapp/whatsapp.hpp"

namespace sv::service {

namespace {

// The days the next free time is looked for in: the booking's own and the 90 after it.
constexpr int kSearchDays = 91;

// Both are needed: the patient's WhatsApp flag and a phone that reads as an Indian number.
// Otherwise the callers count the patient for a phone call and send nothing.
bool reachable(const Appointment& a) { return a.whatsapp && !whatsapp::IndianNumber(a.phone).empty(); }

}  // namespace

// The day and time as they read inside a message: "(token 4)" when there is a token number above
// zero, otherwise "at 10:30 AM". A day or slot that does not parse is shown as stored rather than
// dropped.
BookedWords bookedFor(const Appointment& a) {
  BookedWords out;
  auto day = startOfDay(a.day);
  out.day = day ? shortDate(*day) : a.day;
  if (a.tokenNo.value_or(0) > 0) {
    out.time = fmt::format("(token {})", *a.tokenNo);
  } else {
    auto slot = clockOf(a.slot);
    out.time = "at " + (slot ? clock12Of(*slot) : a.slot);
  }
  return out;
}

Appointments::Stranding Appointments::strandedBy(const Ctx& ctx, const Appointment& a) const {
  // The doctor's changed week is the assumed cause; leave replaces it only when the lookup for
  // that day says the doctor is away.
  Stranding out{.reason = "timetable", .why = "is not in"};
  const auto doctor = db_->Maybe(ctx, q::appointment_doctor_away, a.day, a.day, a.doctorId);
  if (doctor) out.doctor = doctor->name;
  if (doctor && doctor->onLeave) {
    out.reason = "leave";
    out.why = "is away";
  }
  auto words = bookedFor(a);
  out.day = std::move(words.day);
  out.time = std::move(words.time);
  return out;
}

// The tally returned is for this one patient. Only a booking still in "booked" can be told about;
// any other status is refused with 409.
Told Appointments::TellStranded(const Ctx& ctx, std::int64_t id, std::int64_t staffId) const {
  const auto a = get(ctx, id);
  if (a.status != "booked") throw refuse(domain::ErrAppointmentNotWaiting, 409);
  Told out;
  // Nothing is sent to a patient who cannot be messaged; the count tells the desk to ring.
  if (!reachable(a)) {
    out.phone = 1;
    return out;
  }
  // One message per stranded booking: telling again would only repeat it.
  if (a.told) {
    out.whatsapp = 1;
    return out;
  }
  const auto why = strandedBy(ctx, a);
  tell(ctx, id, why.reason,
       fmt::format("{} {} on {}, so cannot see you {} as booked. We would be glad to give you another time.",
                   why.doctor, why.why, why.day, why.time),
       staffId, out);
  return out;
}

// Cancels the old booking, books the next free time, then tells the patient. The cancelling and
// the booking are separate steps, not one transaction, so a failed search has to put the old
// booking back by hand.
Rebooked Appointments::Rebook(const Ctx& ctx, std::int64_t id, std::int64_t staffId) const {
  const auto old = get(ctx, id);
  if (old.status != "booked") throw refuse(domain::ErrAppointmentNotWaiting, 409);
  // The reason is taken from the old booking's day and doctor, and is kept for the message sent
  // after the move.
  const auto why = strandedBy(ctx, old);
  setStatus(ctx, id, "booked", "cancelled");
  Rebooked out;
  try {
    out.appointment = bookNextFree(ctx, old, staffId);
  } catch (const Error&) {
    // The patient keeps the booking they had, even when the request has gone; the search's
    // failure is what the desk needs to see.
    alsoTry(log_, "putting a booking back after a failed rebooking",
            [&] { setStatus(ctx.detached(), id, "cancelled", "booked"); });
    // The search's own error goes on to the caller, whether or not the booking could be put back.
    throw;
  }
  // Sent once the new booking exists, with both ids so that a listener can match the old booking
  // to the new one.
  hub_->Publish(ctx, {.topic = realtime::topic::Appointments,
                      .kind = realtime::kind::AppointmentMoved,
                      .payload = realtime::payload::AppointmentMoved{id, out.appointment.id}});
  if (!reachable(old)) {
    out.told.phone = 1;
    return out;
  }
  const auto to = bookedFor(out.appointment);
  // The message belongs to the new appointment, though its wording also gives the old day and
  // time.
  tell(ctx, out.appointment.id, "moved",
       fmt::format("{} {} on {}, so your appointment {} has been moved to {} {}.", why.doctor, why.why, why.day,
                   why.time, to.day, to.time),
       staffId, out.told);
  return out;
}

// Walks the days from the start time, and within each day the sessions in order, trying Book on
// each candidate until one is accepted. The new booking keeps the patient, doctor, reason,
// specialist flag and package of the old one.
Appointment Appointments::bookNextFree(const Ctx& ctx, const Appointment& a, std::int64_t staffId) const {
  using std::chrono::minutes;
  const auto settings = bookingOf(ctx, a.doctorId);
  const bool tokens = settings.mode == "tokens";
  const int length = static_cast<int>(settings.minutes);

  // The booking's own time, or now once that has gone; a place exactly then is never taken.
  Time start = clock_->now();
  // A booking still ahead moves the start forward to its own time, so the patient is not offered
  // anything earlier than they had. A past or unreadable time leaves the start at now.
  if (auto day = startOfDay(a.day))
    if (auto slot = clockOf(a.slot); slot && *day + minutes(*slot) > start) start = *day + minutes(*slot);

  for (int n = 0; n < kSearchDays; ++n) {
    const Time midnightOf = addDate(start, 0, 0, n);
    const auto day = localDay(midnightOf);
    const auto sessions = doctorDay(ctx, a.doctorId, dateOf(day));
    // No sessions means the doctor does not see patients that day, so the next day is tried.
    if (sessions.empty()) continue;
    const auto live = liveOn(ctx, *db_, a.doctorId, day);
    // One count per session, matched by index. It stays at zero, and is not looked at, when the
    // doctor has no session limit.
    std::vector<std::int64_t> taken(sessions.size(), 0);
    if (settings.sessionLimit > 0) {
      // Walk-ins and live bookings both use up the session's limit. With a limit of 20, 12
      // walk-ins and 8 bookings fill it.
      taken = walkIns(ctx, *db_, a.doctorId, day, sessions);
      for (const auto& b : live)
        if (auto i = sessionOf(sessions, b.slot); i >= 0) ++taken[i];
    }
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      if (settings.sessionLimit > 0 && taken[i] >= settings.sessionLimit) continue;
      std::vector<std::string> candidates;
      if (tokens) {
        // A token session offers a single candidate, its start time, and is judged by its end, so
        // a session already running can still be joined. In slot mode each slot is judged by its
        // own start.
        if (midnightOf + minutes(sessions[i].to) > start) candidates.push_back(clockText(sessions[i].from));
      } else {
        for (auto& t : slotsFor({sessions[i]}, length)) {
          // Slots are compared as text, which relies on bookings being stored in the two-digit
          // form that clockText writes.
          const bool free = std::none_of(live.begin(), live.end(), [&](const Appointment& b) { return b.slot == t; });
          if (free && midnightOf + minutes(*clockOf(t)) > start) candidates.push_back(std::move(t));
        }
      }
      for (const auto& slot : candidates) {
        try {
          return Book(ctx, staffId,
                      BookRequest{.patientId = a.patientId,
                                  .doctorId = a.doctorId,
                                  .day = day,
                                  .slot = slot,
                                  .reason = a.reason,
                                  .specialist = a.specialist,
                                  .packageId = a.packageId});
        } catch (const Error& e) {
          // Another desk was quicker: the next place will do.
          if (!is(e, domain::ErrTimeBooked) && !is(e, domain::ErrSessionFull)) throw;
        }
      }
    }
  }
  // Reached when all the days searched have nothing to give. Rebook catches this, restores the old
  // booking and passes the refusal on.
  throw refuse(ErrNoFreeTime, 400);
}

std::vector<WaitingPatient> Appointments::WaitingFor(const Ctx& ctx, std::int64_t doctorId) const {
  return db_->All(ctx, q::visit_waiting_for_doctor, localDay(clock_->now()), doctorId);
}

void Appointments::MoveVisit(const Ctx& ctx, std::int64_t visitId, std::int64_t doctorId) const {
  // Two levels of empty: no outer value means there is no such visit, while an empty inner value
  // is a visit with no doctor yet, which differs from any id and so can be moved.
  const auto current = db_->Maybe<std::optional<std::int64_t>>(ctx, q::visit_doctor_of, visitId);
  if (!current) throw Error(ErrNotFound);
  if (*current == doctorId) throw refuse(ErrSameDoctor, 400);
  // The settings are not used; the call is made only for the error it may throw about the new
  // doctor.
  bookingOf(ctx, doctorId);
  // The update itself decides whether the patient is still waiting, so a visit that has moved on
  // since it was read changes no row and is refused with 409.
  if (db_->Exec(ctx, q::visit_move_doctor, doctorId, clock_->now(), visitId).rowsAffected == 0)
    throw refuse(domain::ErrPatientNotWaiting, 409);
  hub_->Publish(ctx, {.topic = realtime::topic::Tokens,
                      .kind = realtime::kind::VisitMoved,
                      .payload = realtime::payload::VisitMoved{visitId, doctorId}});
}

}  // namespace sv::service
