// The appointment book: the day book, booking, arrival, the status moves and the closing of
// past days; and the bookings a changed week leaves outside a doctor's hours.
#include <algorithm>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "core/wrapped.hpp"
#include "domain/errors.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/desk/appointments.hpp"
#include "modules/desk/messages.hpp"
#include "modules/desk/queries.hpp"
#include "modules/desk/rows.hpp"
#include "domain/tables.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// Leave's halves meet at 14:00.
constexpr int Afternoon = 14 * 60;

// "HH:MM" of a moment on the local clock.
std::string localClock(Time t) {
  // The time goes through minutes since midnight: 09:05 is 9 * 60 + 5 = 545. Callers compare the
  // resulting texts as strings, which works because the hours are padded to two digits.
  auto p = localParts(t);
  return clockText(p.hour * 60 + p.minute);
}

// Adds the doctor's walk-ins to the count of the session each counts in.
void countIn(std::vector<std::int64_t>& counts, const std::vector<Session>& sessions,
             const std::map<std::int64_t, std::vector<std::string>>& times, std::int64_t doctorId) {
  // A doctor without walk-ins has no entry in the map. An arrival outside every session gets a
  // negative index and is not counted. `counts` must be as long as `sessions`.
  if (auto it = times.find(doctorId); it != times.end())
    for (const auto& clock : it->second)
      if (auto i = sessionOf(sessions, clock); i >= 0) ++counts[i];
}

// The statuses that hold a place in a session; an appointment in any other status leaves its place
// free.
bool live(const Appointment& a) { return a.status == "booked" || a.status == "arrived"; }

// Which part of the day the leave parts take, for the day book: "day" when they leave nothing.
std::string leaveName(const std::vector<std::string>& parts) {
  // Morning and evening leave together are named as a whole day, which matches applyLeave: the two
  // leave no session standing.
  auto has = [&](std::string_view p) { return std::find(parts.begin(), parts.end(), p) != parts.end(); };
  if (has("day") || (has("morning") && has("evening"))) return "day";
  if (has("morning")) return "morning";
  if (has("evening")) return "evening";
  return "";
}

}  // namespace

// Text that startOfDay cannot read is refused with 400, so callers can pass a request's day
// straight in.
std::chrono::year_month_day dateOf(std::string_view day) {
  auto start = startOfDay(day);
  if (!start) throw Error(ErrNotADate, fmt::format("{} {}", quote(day), ErrNotADate.text)).asRefusal(400);
  auto p = localParts(*start);
  return std::chrono::year_month_day{std::chrono::year{p.year}, std::chrono::month{static_cast<unsigned>(p.month)},
                                     std::chrono::day{static_cast<unsigned>(p.day)}};
}

// A token booking names a session by its start, so with a session from 09:00 to 13:00 only "09:00"
// is accepted. Other bookings must name one of the times slotsFor gives.
bool bookable(const std::vector<Session>& sessions, std::string_view booking, int minutes, std::string_view slot) {
  if (booking == "tokens")
    return std::any_of(sessions.begin(), sessions.end(), [&](const Session& s) { return clockText(s.from) == slot; });
  auto slots = slotsFor(sessions, minutes);
  return std::find(slots.begin(), slots.end(), slot) != slots.end();
}

// Cuts sessions, in minutes since midnight, at 14:00 (840). For 09:00 to 17:00 (540 to 1020),
// morning leave gives 840 to 1020 and evening leave 540 to 840. With both, the morning cut moves
// the start to 840 and the evening test then drops the session.
std::vector<Session> applyLeave(std::vector<Session> sessions, const std::vector<std::string>& parts) {
  if (parts.empty()) return sessions;
  if (std::find(parts.begin(), parts.end(), "day") != parts.end()) return {};
  bool morning = std::find(parts.begin(), parts.end(), "morning") != parts.end();
  bool evening = std::find(parts.begin(), parts.end(), "evening") != parts.end();
  std::vector<Session> out;
  for (auto s : sessions) {
    if (morning) {
      // A session ending exactly at 14:00 is dropped too; kept, it would become an empty one from
      // 840 to 840.
      if (s.to <= Afternoon) continue;
      s.from = std::max(s.from, Afternoon);
    }
    if (evening) {
      if (s.from >= Afternoon) continue;
      s.to = std::min(s.to, Afternoon);
    }
    out.push_back(s);
  }
  return out;
}

// `form` picks the statement's optional conditions, and `args` must supply the values of just
// those conditions, in the statement's order.
template <typename... A>
std::vector<Appointment> Appointments::list(const Ctx& ctx, unsigned form, const A&... args) const {
  return db_->All(ctx, q::appointment_rows.with(form), args...);
}

// A late doctor's notices (appointments_leave.cpp) read a doctor's day with these arguments; an
// optimised build inlines every use here and would otherwise emit no copy for it to link against.
template std::vector<Appointment> Appointments::list(const Ctx&, unsigned, const std::int64_t&,
                                                     const std::string&) const;

// Reads through `on`, so that a caller inside a transaction counts the rows as that transaction
// sees them.
std::vector<Appointment> Appointments::liveOn(const Ctx& ctx, store::On on, std::int64_t doctorId,
                                             std::string_view day) const {
  return on.All(ctx,
                q::appointment_rows.with(q::appointment_rows_when::doctor | q::appointment_rows_when::on_day |
                                         q::appointment_rows_when::live),
                doctorId, day);
}

// Reads the whole day for all doctors at once, so that DayPlans::of can work out each doctor
// without a query. The date is parsed first: a bad day is refused before anything is read.
Appointments::DayPlans Appointments::plansOn(const Ctx& ctx, std::string_view day) const {
  DayPlans p;
  p.date = dateOf(day);
  p.hoursText = ClinicHours(ctx);
  p.hours = ParseClinicHours(p.hoursText);
  p.weeks = weekSessions(ctx);
  p.leaves = leavesOn(ctx, day);
  p.delays = delaysOn(ctx, day);
  return p;
}

Appointments::DayPlan Appointments::DayPlans::of(std::int64_t doctorId) const {
  // Kept static so that a doctor without a timetable can be handed an empty week by reference.
  static const std::vector<TimetableSession> noWeek;
  DayPlan plan;
  auto w = weeks.find(doctorId);
  // Both versions are kept because the difference tells leave from a day off: an empty `before`
  // means the doctor does not work that day, an empty `after` alone means leave took it all.
  plan.before = sessionsOn(w == weeks.end() ? noWeek : w->second, hours, date);
  plan.after = plan.before;
  if (auto l = leaves.find(doctorId); l != leaves.end()) {
    plan.after = applyLeave(plan.before, l->second);
    // Leave on a day the doctor does not work takes nothing away.
    if (!plan.before.empty()) plan.onLeave = leaveName(l->second);
  }
  if (auto late = delays.find(doctorId); late != delays.end()) plan.lateMinutes = late->second;
  return plan;
}

std::vector<Appointments::Doctor> Appointments::doctors(const Ctx& ctx) const {
  std::vector<Doctor> out;
  for (auto& r : db_->All(ctx, q::appointment_doctors))
    out.push_back({.day = {.id = r.id,
                           .name = std::move(r.name),
                           .speciality = std::move(r.speciality),
                           .slotMinutes = r.appointmentMinutes,
                           .booking = std::move(r.booking),
                           .room = std::move(r.room),
                           .ownFee = r.ownFee},
                   .limit = r.sessionLimit});
  return out;
}

// Gives each doctor one status at `moment`. At 13:30, with sessions 09:00 to 13:00 and 17:00 to
// 20:00, the first is over and the second makes the doctor "later", from 17:00.
std::vector<service::OnDuty> Appointments::OnDuty(const Ctx& ctx, Time moment) const {
  const auto plans = plansOn(ctx, localDay(moment));
  const auto clock = localClock(moment);
  std::vector<service::OnDuty> out;
  for (const auto& [d, limit] : doctors(ctx)) {
    auto plan = plans.of(d.id);
    service::OnDuty row{.id = d.id, .name = d.name, .speciality = d.speciality, .room = d.room};
    row.onLeave = plan.onLeave;
    if (plan.lateMinutes > 0) row.lateMinutes = plan.lateMinutes;
    if (plan.before.empty()) {
      row.status = "off";
    } else if (plan.after.empty()) {
      row.status = "leave";
    } else {
      // Stands unless the loop finds a session that has not ended.
      row.status = "done";
      for (const auto& s : plan.after) {
        // A session's end is outside it and its start inside: at 13:00 sharp a session to 13:00 is
        // over, and one from 13:00 is "in".
        if (clockText(s.to) <= clock) continue;
        if (clockText(s.from) <= clock) {
          row.status = "in";
          row.until = clockText(s.to);
        } else {
          row.status = "later";
          row.from = clockText(s.from);
        }
        // The first unfinished session decides, which relies on the sessions being in time order.
        break;
      }
    }
    out.push_back(std::move(row));
  }
  // The lookup is not checked, so dutyOrder must hold every status set above: off, leave, done, in
  // and later. The stable sort keeps doctors of equal status in the order they were read.
  const auto& order = tables().dutyOrder;
  std::stable_sort(out.begin(), out.end(), [&](const service::OnDuty& a, const service::OnDuty& b) {
    return order.find(a.status)->second < order.find(b.status)->second;
  });
  return out;
}

Appointment Appointments::get(const Ctx& ctx, std::int64_t id) const {
  auto found = list(ctx, q::appointment_rows_when::by_id, id);
  if (found.empty()) throw Error(ErrNotFound);
  return std::move(found.front());
}

// Book compares this with the day after leave to tell a doctor on leave from one who does not work
// then.
std::vector<Session> Appointments::doctorDayBeforeLeave(const Ctx& ctx, std::int64_t doctorId,
                                                        std::chrono::year_month_day day) const {
  auto hours = ParseClinicHours(ClinicHours(ctx));
  auto weeks = weekSessions(ctx);
  auto it = weeks.find(doctorId);
  return sessionsOn(it == weeks.end() ? std::vector<TimetableSession>{} : it->second, hours, day);
}

std::vector<Session> Appointments::doctorDay(const Ctx& ctx, std::int64_t doctorId,
                                             std::chrono::year_month_day day) const {
  auto sessions = doctorDayBeforeLeave(ctx, doctorId, day);
  // leavesOn takes the day as text, so the date is written back as YYYY-MM-DD with its zeros.
  auto leaves = leavesOn(ctx, fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(day.year()),
                                          static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day())));
  auto it = leaves.find(doctorId);
  return it == leaves.end() ? sessions : applyLeave(std::move(sessions), it->second);
}

std::map<std::int64_t, std::vector<std::string>> Appointments::walkInTimes(const Ctx& ctx, store::On on,
                                                                          std::string_view day,
                                                                          std::int64_t doctorId) const {
  std::map<std::int64_t, std::vector<std::string>> out;
  // The statement takes the doctor twice. DayBook passes 0 to get every doctor's arrivals in one
  // read.
  for (const auto& w : on.All(ctx, q::appointment_walk_ins, day, doctorId, doctorId))
    out[w.doctorId].push_back(localClock(w.arrivedAt));
  return out;
}

std::vector<std::int64_t> Appointments::walkIns(const Ctx& ctx, store::On on, std::int64_t doctorId,
                                                std::string_view day, const std::vector<Session>& sessions) const {
  std::vector<std::int64_t> counts(sessions.size(), 0);
  if (sessions.empty()) return counts;
  countIn(counts, sessions, walkInTimes(ctx, on, day, doctorId), doctorId);
  return counts;
}

// Walk-ins and live appointments share a session's places: 3 walk-ins and 4 appointments make 7.
// `index` must be a session's position, or at() throws. To enforce a limit, call it with the
// transaction that holds the counter's lock.
std::int64_t Appointments::taken(const Ctx& ctx, store::On on, std::int64_t doctorId, std::string_view day,
                                 const std::vector<Session>& sessions, std::size_t index) const {
  std::int64_t n = walkIns(ctx, on, doctorId, day, sessions).at(index);
  for (const auto& a : liveOn(ctx, on, doctorId, day))
    if (sessionOf(sessions, a.slot) == static_cast<int>(index)) ++n;
  return n;
}

service::DayBook Appointments::DayBook(const Ctx& ctx, std::string_view asked) const {
  const std::string day = asked.empty() ? localDay(clock_->now()) : std::string(asked);
  const auto plans = plansOn(ctx, day);
  service::DayBook book{.day = day, .hours = plans.hoursText};
  // Only cancelled appointments are left out: one that is no longer live is still shown, though it
  // takes no place below.
  const auto appointments = list(ctx, q::appointment_rows_when::on_day | q::appointment_rows_when::not_cancelled, day);
  const auto arrivals = walkInTimes(ctx, *db_, day, 0);
  auto staff = doctors(ctx);

  for (const auto& a : appointments) {
    // An arrived appointment counts here as well: 5 waiting and 2 arrived give 7 booked and 2
    // arrived.
    if (live(a)) ++book.booked;
    if (a.status == "arrived") ++book.arrived;
  }

  for (auto& [doctor, limit] : staff) {
    auto plan = plans.of(doctor.id);
    const auto& sessions = plan.after;
    doctor.onLeave = plan.onLeave;
    if (plan.lateMinutes > 0) doctor.lateMinutes = plan.lateMinutes;

    // These point into `appointments`, which must not change while the doctors are gone through.
    std::vector<const Appointment*> own;
    for (const auto& a : appointments)
      if (a.doctorId == doctor.id) own.push_back(&a);
    // A doctor with no sessions, appointments or leave is left out. An appointment alone keeps the
    // doctor listed, so a booking outside the hours stays visible.
    if (sessions.empty() && own.empty() && doctor.onLeave.empty()) continue;

    const int minutes = static_cast<int>(doctor.slotMinutes);
    auto free = doctor.booking == "tokens" ? std::vector<std::string>{} : slotsFor(sessions, minutes);
    doctor.slots.reserve(free.size() + own.size());
    for (auto& t : free) doctor.slots.push_back({.time = std::move(t)});

    // The same count as taken(), made from rows already read rather than by a query for each
    // doctor.
    std::vector<std::int64_t> taken(sessions.size(), 0);
    countIn(taken, sessions, arrivals, doctor.id);
    for (const auto* a : own)
      if (live(*a))
        if (auto i = sessionOf(sessions, a->slot); i >= 0) ++taken[i];
    // A limit of 0 means none, so such a session is never full; with a limit of 20, the twentieth
    // place fills it.
    for (std::size_t i = 0; i < sessions.size(); ++i)
      doctor.sessions.push_back({.starts = clockText(sessions[i].from),
                                 .ends = clockText(sessions[i].to),
                                 .limit = limit,
                                 .taken = taken[i],
                                 .full = limit > 0 && taken[i] >= limit});

    for (const auto* a : own) {
      Appointment shown = *a;
      // Token holders share the session's start as their slot, so each gets an entry of its own.
      // The expected time counts the tokens ahead: token 4 at 09:00 with 10 minutes each is 540 +
      // 3 * 10 = 570, or 09:30.
      if (a->tokenNo.value_or(0) > 0) {
        if (auto start = clockOf(a->slot)) shown.expected = clockText(*start + (*a->tokenNo - 1) * minutes);
        doctor.slots.push_back({.time = a->slot, .appointment = std::move(shown)});
        continue;
      }
      // An appointment fills the free slot of its time. When there is none, because the hours
      // changed or the slot is filled already, it is added as an extra entry and not lost.
      auto open = std::find_if(doctor.slots.begin(), doctor.slots.end(),
                               [&](const Slot& s) { return !s.appointment && s.time == a->slot; });
      if (open != doctor.slots.end())
        open->appointment = std::move(shown);
      else
        doctor.slots.push_back({.time = a->slot, .appointment = std::move(shown)});
    }
    auto tokenOf = [](const Slot& s) { return s.appointment ? s.appointment->tokenNo.value_or(0) : 0; };
    // Entries of the same time go by token number, with 0 for those that have none.
    std::stable_sort(doctor.slots.begin(), doctor.slots.end(), [&](const Slot& x, const Slot& y) {
      if (x.time != y.time) return x.time < y.time;
      return tokenOf(x) < tokenOf(y);
    });
    book.doctors.push_back(std::move(doctor));
  }
  return book;
}

DoctorBookingRow Appointments::bookingOf(const Ctx& ctx, std::int64_t doctorId) const {
  auto found = db_->Maybe(ctx, q::appointment_booking_of_doctor, doctorId);
  if (!found) throw refuse(ErrNotADoctor, 400);
  return std::move(*found);
}

// What can be refused without a lock is checked first; places, token number and insert then go in
// one transaction. All the time checks use the one `now`.
Appointment Appointments::Book(const Ctx& ctx, std::int64_t staffId, const BookRequest& in) const {
  const auto date = dateOf(in.day);
  const Time now = clock_->now();
  const auto today = localDay(now);
  // YYYY-MM-DD texts sort as their dates do, so a plain string comparison is enough.
  if (in.day < today) throw refuse(ErrDayGone, 400);

  const auto [minutes, booking, limit] = bookingOf(ctx, in.doctorId);

  const auto sessions = doctorDay(ctx, in.doctorId, date);
  const bool tokens = booking == "tokens";
  int session = -1;
  // The session stays -1 when the slot cannot be booked, and the block below always throws then,
  // so later code may use it as an index.
  if (bookable(sessions, booking, static_cast<int>(minutes), in.slot)) session = sessionOf(sessions, in.slot);
  if (session < 0) {
    // A day that cannot be worked out is simply not the doctor's time.
    const bool onLeave =
        orNone(ctx, log_, "working out the doctor's day before leave", {AnyFault}, [&] {
          return bookable(doctorDayBeforeLeave(ctx, in.doctorId, date), booking, static_cast<int>(minutes), in.slot);
        }).value_or(false);
    throw refuse(onLeave ? ErrDoctorOnLeave : ErrNotDoctorsTime, 400);
  }

  if (in.day == today) {
    const auto clock = localClock(now);
    // A token's slot is the session's start, so it can be booked until the session ends: at 10:00
    // a 09:00 to 13:00 session is still open. A timed slot is gone once its minute has passed: at
    // 10:00, 09:45 is refused and 10:00 is not.
    const bool gone = tokens ? clockText(sessions[session].to) <= clock : in.slot < clock;
    if (gone) throw refuse(ErrTimeGone, 400);
  }

  if (in.packageId) {
    auto package = db_->Maybe(ctx, q::appointment_package_state, *in.packageId);
    if (!package || !package->active || package->kind != "health_check") throw refuse(ErrBookingPackage, 400);
  }

  std::int64_t patientId = in.patientId;
  if (patientId != 0) {
    patientId = reception_->PatientByID(ctx, patientId).id;
  } else {
    try {
      // A known phone number reuses its patient. An unknown one leaves the id at 0, and the
      // patient is created inside the transaction, so a booking that fails leaves no new patient
      // behind.
      patientId = reception_->FindByPhone(ctx, in.phone).id;
    } catch (const Error& e) {
      if (!is(e, ErrNotFound)) throw;
    }
  }

  std::int64_t id = 0;
  db_->InTx(ctx, [&](store::Tx& tx) {
    // A doctor's places are taken one booking at a time, so that two desks at once neither both
    // take the last place of a session nor draw the same token number.
    if (tokens || limit > 0)
      wrapped("holding the session's places", [&] { store::LockCounter(ctx, tx, "appointment_token"); });
    if (limit > 0) {
      // Counted after the lock and through the transaction, so the number still holds at the
      // insert. With a limit of 10 and 10 taken, the refusal ends in "(10 of 10)".
      auto n = taken(ctx, store::On(*db_, tx), in.doctorId, in.day, sessions, static_cast<std::size_t>(session));
      if (n >= limit)
        throw Error(domain::ErrSessionFull, fmt::format("{} ({} of {})", domain::ErrSessionFull.text, n, limit))
            .asRefusal(409);
    }
    if (patientId == 0) {
      if (trimSpace(in.name).empty()) throw refuse(ErrNewPatientName, 400);
      patientId = reception_->createPatient(ctx, tx, RegisterRequest{.phone = in.phone, .name = in.name}).id;
    }
    if (in.whatsappConsent) recordConsent(ctx, store::On(*db_, tx), patientId, *in.whatsappConsent, now);
    std::int64_t tokenNo = 0;
    if (tokens)
      wrapped("numbering the token", [&] {
        // The next number is read under the lock taken above, which is held whenever tokens are
        // used.
        tokenNo = tx.Value<std::int64_t>(ctx, q::appointment_next_token, in.doctorId, in.day, in.slot);
      });
    try {
      id = tx.InsertID(ctx, q::appointment_insert, patientId, in.doctorId, in.day, in.slot, trimSpace(in.reason),
                       in.specialist ? 1 : 0, staffId, tokenNo, in.packageId, now, now);
    } catch (const Error& e) {
      // Timed bookings without a limit take no lock, so two desks can both get this far with one
      // slot; the table's unique rule then turns the second away with 409.
      if (store::IsUniqueViolation(e)) throw refuse(domain::ErrTimeBooked, 409);
      throw;
    }
  });

  // Published after the transaction has returned, so listeners are not told of a booking that was
  // rolled back.
  hub_->Publish(ctx, {.topic = realtime::topic::Appointments,
                      .kind = realtime::kind::AppointmentBooked,
                      .payload = realtime::payload::AppointmentBooked{id, in.day}});
  return get(ctx, id);
}

// The old status is part of the update's condition, so of two desks moving the same appointment
// only one succeeds. When no row changed, get() throws for an id that does not exist; otherwise
// the appointment was in another status, and 409 says so.
void Appointments::setStatus(const Ctx& ctx, std::int64_t id, std::string_view from, std::string_view to) const {
  if (db_->Exec(ctx, q::appointment_status_move, to, clock_->now(), id, from).rowsAffected > 0) return;
  get(ctx, id);
  throw refuse(domain::ErrAppointmentNotWaiting, 409);
}

// A move that is refused throws before the publish, so no event goes out for it.
void Appointments::change(const Ctx& ctx, std::int64_t id, std::string_view from, std::string_view to,
                          const char* kind) const {
  setStatus(ctx, id, from, to);
  hub_->Publish(ctx, {.topic = realtime::topic::Appointments, .kind = kind, .payload = realtime::payload::Id{id}});
}

Registration Appointments::Arrive(const Ctx& ctx, std::int64_t id, std::int64_t staffId) const {
  const auto a = get(ctx, id);
  // These checks refuse early, before a visit is made; the update inside the registration tests
  // the booking again.
  if (a.day != localDay(clock_->now())) throw refuse(ErrAnotherDay, 400);
  if (a.status != "booked") throw refuse(domain::ErrAppointmentNotWaiting, 409);

  // A walk-in's registration: today's outpatient visit billed from the quote, the patient's
  // WhatsApp answer left as it is. The booking arrives and is linked to that visit in the
  // registration's transaction, so a failure anywhere leaves it booked with no visit made.
  const auto out = reception_->Register(
      ctx, staffId,
      RegisterRequest{.patientId = a.patientId,
                      .phone = a.phone,
                      .name = a.patientName,
                      .doctorId = a.doctorId,
                      .reason = a.reason,
                      .specialist = a.specialist},
      [&](store::Tx& tx, const Registration& r) {
        // No row changes when the booking stopped waiting after the check above. Throwing here
        // undoes the visit as well.
        if (tx.Exec(ctx, q::appointment_arrive, r.visit.id, clock_->now(), id).rowsAffected == 0)
          throw refuse(domain::ErrAppointmentNotWaiting, 409);
      });
  hub_->Publish(ctx, {.topic = realtime::topic::Appointments,
                      .kind = realtime::kind::AppointmentArrived,
                      .payload = realtime::payload::AppointmentArrived{id, out.visit.id}});
  return out;
}

// One moment gives both the time recorded and the day before which appointments count as past.
// Returns how many were closed.
std::int64_t Appointments::CloseDays(const Ctx& ctx) const {
  const Time now = clock_->now();
  return db_->Exec(ctx, q::appointment_close_past_days, now, localDay(now)).rowsAffected;
}

std::vector<Appointment> Appointments::Stranded(const Ctx& ctx, std::int64_t doctorId) const {
  std::vector<Appointment> out;
  // Each day's sessions are worked out once and kept, since doctorDay reads the hours, weeks and
  // leaves on every call.
  std::map<std::string, std::vector<Session>, std::less<>> days;
  constexpr unsigned stillBooked =
      q::appointment_rows_when::doctor | q::appointment_rows_when::booked | q::appointment_rows_when::from_day;
  for (auto& a : list(ctx, stillBooked, doctorId, localDay(clock_->now()))) {
    // A stored day that cannot be read is passed over; dateOf would throw on it and end the whole
    // list.
    if (!startOfDay(a.day)) continue;
    auto it = days.find(a.day);
    if (it == days.end()) it = days.emplace(a.day, doctorDay(ctx, doctorId, dateOf(a.day))).first;
    // The sessions are those left after leave, so a booking that falls in the doctor's leave is
    // listed as well.
    if (!inSessions(it->second, a.slot)) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace sv::service
