// The clinic hours, the doctors' weekly timetables, the appointment book, and the doctors' leave
// and delays with the bookings they strand.
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include "auth/auth.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "realtime/event.hpp"
#include "modules/desk/appointments.hpp"
#include "modules/desk/messages.hpp"

namespace sv::http {

namespace {

struct hoursBody {
  std::string hours;
};
// Lists the members that Boost.Describe makes visible to generic code. A field added to the struct
// but not here stays unseen by anything that works from the description; the same goes for the
// other structs below.
BOOST_DESCRIBE_STRUCT(hoursBody, (), (hours))

struct hoursAnswer {
  std::string hours;
  Omit<std::string> closes;  // left out when the closing time cannot be worked out
  bool roundTheClock = false;
};
BOOST_DESCRIBE_STRUCT(hoursAnswer, (), (hours, closes, roundTheClock))

// The bookings a new week leaves outside the doctor's hours.
struct strandedAnswer {
  std::vector<service::Appointment> stranded;
};
BOOST_DESCRIBE_STRUCT(strandedAnswer, (), (stranded))

struct bookedAnswer {
  // Wrapped so that the booking sits under a name of its own in the answer.
  service::Appointment appointment;
};
BOOST_DESCRIBE_STRUCT(bookedAnswer, (), (appointment))

// What both hours routes answer for the hours text. A clinic without wards closes every day,
// and this version has no wards.
hoursAnswer clinicHours(const Ctx& ctx, const service::Appointments& appointments, std::string hours) {
  hoursAnswer out{.hours = std::move(hours)};
  try {
    // Today's closing time, by the system clock. The failure is caught here so that hours which do
    // not read can still be shown, and corrected, on the page.
    out.closes = clock12(appointments.ClosingTime(ctx, SystemClock{}.now()));
  } catch (const Error&) {
    // Hours that do not read have no closing time to show.
  }
  return out;
}

// The handler keeps its own copy of deps, since it runs long after this function has returned.
// With no appointments service the route gets the notBuilt handler instead; the other constructors
// here follow the same pattern.
Handler clinicHoursHandler(const Deps& deps) {
  if (!deps.Appointments) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger,
           [&] { return clinicHours(req.ctx, *deps.Appointments, deps.Appointments->ClinicHours(req.ctx)); });
  };
}

Handler setClinicHoursHandler(const Deps& deps) {
  if (!deps.Appointments) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<hoursBody>(req, res, deps.Logger, "Those hours could not be read.", [&](const hoursBody& in) {
      deps.Appointments->SetClinicHours(req.ctx, in.hours);
      // Answers with the trimmed text, the same form SetClinicHours has just stored, without
      // reading it back.
      return clinicHours(req.ctx, *deps.Appointments, std::string(trimSpace(in.hours)));
    });
  };
}

// An id that is not a doctor passes pathID and is refused later, by Timetable.
Handler timetableHandler(const Deps& deps) {
  if (!deps.Appointments) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That doctor could not be identified.");
    answer(res, deps.Logger, [&] { return deps.Appointments->Timetable(req.ctx, *id); });
  };
}

Handler saveTimetableHandler(const Deps& deps) {
  if (!deps.Appointments) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    // A bad id is answered before the body is read.
    if (!id) return writeError(res, 400, "That doctor could not be identified.");
    answerBody<service::Timetable>(req, res, deps.Logger, "That timetable could not be read.",
                                   [&](const service::Timetable& in) {
                                     // The doctor comes from the path; a doctorId in the body
                                     // plays no part. The answer is the list of bookings the new
                                     // week strands, for the desk to deal with.
                                     return strandedAnswer{deps.Appointments->SaveTimetable(req.ctx, *id, in)};
                                   });
  };
}

Handler dayBookHandler(const Deps& deps) {
  if (!deps.Appointments) return notBuilt;
  return [deps](Request& req, Response& res) {
    // A missing day goes on as empty text, leaving DayBook to decide what that means.
    answer(res, deps.Logger, [&] { return deps.Appointments->DayBook(req.ctx, req.query("day").value_or("")); });
  };
}

Handler bookAppointmentHandler(const Deps& deps) {
  if (!deps.Appointments) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<service::BookRequest>(req, res, deps.Logger, "That booking could not be read.",
                                     [&](const service::BookRequest& in) {
                                       // The staff id comes from the signed-in session and not
                                       // from the request body, so a booking is recorded against
                                       // whoever made it.
                                       return bookedAnswer{
                                           deps.Appointments->Book(req.ctx, mustSession(req)->staff.id, in)};
                                     });
  };
}

Handler arriveHandler(const Deps& deps) {
  if (!deps.Appointments) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That appointment could not be identified.");
    // Takes no body: the booking is in the path and the staff member in the session.
    answer(res, deps.Logger, [&] { return deps.Appointments->Arrive(req.ctx, *id, mustSession(req)->staff.id); });
  };
}

// The desk's moves of a booking that has not become a visit, by the route's action name.
Handler appointmentActionHandler(const Deps& deps, std::string_view action) {
  if (!deps.Appointments) return notBuilt;
  // The name is compared now and only the result is captured, because action is a view whose text
  // may be gone by the time a request arrives.
  const bool cancel = action == "cancelAppointment";
  // An action name that is neither of the two gets the notBuilt handler, not a default move.
  if (!cancel && action != "missAppointment") return notBuilt;
  return [deps, cancel](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That appointment could not be identified.");
    answer(res, deps.Logger, [&] {
      // "booked" is the status being moved from and "cancelled" the one moved to; the event kind
      // passed along tells listeners which of the two moves happened.
      if (cancel)
        deps.Appointments->change(req.ctx, *id, "booked", "cancelled", realtime::kind::AppointmentCancelled);
      else
        deps.Appointments->change(req.ctx, *id, "booked", "no_show", realtime::kind::AppointmentMissed);
    });
  };
}

Handler followUpsHandler(const Deps& deps) {
  if (!deps.Appointments) return notBuilt;
  return [deps](Request& req, Response& res) {
    // Uses the standard range of 30 days back to 7 days ahead; the request cannot change it.
    answer(res, deps.Logger, [&] { return deps.Appointments->FollowUps(req.ctx); });
  };
}

// Two numbers only, so a caller that needs just the counts is not sent the lists behind them.
struct countsAnswer {
  std::int64_t followUpsDue = 0;
  std::int64_t remindersToSend = 0;  // link mode's due messages; 0 when they go by themselves
};
BOOST_DESCRIBE_STRUCT(countsAnswer, (), (followUpsDue, remindersToSend))

Handler appointmentCountsHandler(const Deps& deps) {
  // The one route here that also needs the messages service, as it draws one count from each.
  if (!deps.Appointments || !deps.Messages) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      // due counts follow-ups that are due today or overdue, not the upcoming or booked ones. The
      // whole list is worked out again for each call.
      return countsAnswer{deps.Appointments->FollowUps(req.ctx).due, deps.Messages->ToSend(req.ctx)};
    });
  };
}

// Just enough of the timetable to head the leave page.
struct doctorHead {
  std::int64_t id = 0;
  std::string name;
  std::string speciality;
};
BOOST_DESCRIBE_STRUCT(doctorHead, (), (id, name, speciality))

// A doctor's leave with the bookings it and the week strand, and who is waiting today.
struct leavePageAnswer {
  doctorHead doctor;
  std::vector<service::Leave> leaves;
  std::vector<service::Appointment> stranded;
  std::vector<service::WaitingPatient> waiting;
};
BOOST_DESCRIBE_STRUCT(leavePageAnswer, (), (doctor, leaves, stranded, waiting))

leavePageAnswer leavePage(const Ctx& ctx, const service::Appointments& book, std::int64_t doctorId) {
  // Comes first because it refuses an id that is not a doctor, before the three lists are read.
  auto t = book.Timetable(ctx, doctorId);
  leavePageAnswer out{.doctor = {t.doctorId, t.doctorName, t.speciality}};
  out.leaves = book.Leaves(ctx, doctorId);
  // Covers bookings stranded by the weekly timetable as well as by leave, so the list can have
  // entries when the doctor has no leave.
  out.stranded = book.Stranded(ctx, doctorId);
  out.waiting = book.WaitingFor(ctx, doctorId);
  return out;
}

Handler leaveHandler(const Deps& deps) {
  if (!deps.Appointments) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That doctor could not be identified.");
    // Builds the same page that marking a leave answers with, so both routes give one shape.
    answer(res, deps.Logger, [&] { return leavePage(req.ctx, *deps.Appointments, *id); });
  };
}

Handler markLeaveHandler(const Deps& deps) {
  if (!deps.Appointments) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That doctor could not be identified.");
    answerBody<service::Leave>(req, res, deps.Logger, "That leave could not be read.", [&](const service::Leave& in) {
      // The doctor and the staff member come from the path and the session; MarkLeave reads only
      // the days, part and reason from the body.
      deps.Appointments->MarkLeave(req.ctx, *id, mustSession(req)->staff.id, in);
      // Read after the leave is saved, so the answer already has the new leave and the bookings it
      // strands.
      return leavePage(req.ctx, *deps.Appointments, *id);
    });
  };
}

Handler removeLeaveHandler(const Deps& deps) {
  if (!deps.Appointments) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    // This id is the leave's own, unlike the other leave routes, where the path carries the
    // doctor's.
    if (!id) return writeError(res, 400, "That leave could not be identified.");
    answer(res, deps.Logger, [&] { deps.Appointments->RemoveLeave(req.ctx, *id, mustSession(req)->staff.id); });
  };
}

// Zero means the doctor is no longer late and clears today's delay; RunningLate checks the range
// of other values.
struct lateBody {
  std::int64_t minutes = 0;
};
BOOST_DESCRIBE_STRUCT(lateBody, (), (minutes))

Handler runningLateHandler(const Deps& deps) {
  if (!deps.Appointments) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That doctor could not be identified.");
    answerBody<lateBody>(req, res, deps.Logger, "That could not be read.", [&](const lateBody& in) {
      // Answers with how many patients were messaged and how many the desk has to ring.
      return deps.Appointments->RunningLate(req.ctx, *id, in.minutes, mustSession(req)->staff.id);
    });
  };
}

Handler strandedHandler(const Deps& deps) {
  if (!deps.Appointments) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That doctor could not be identified.");
    // The same shape as the answer to saving a timetable, but read without changing anything.
    answer(res, deps.Logger, [&] { return strandedAnswer{deps.Appointments->Stranded(req.ctx, *id)}; });
  };
}

Handler tellStrandedHandler(const Deps& deps) {
  if (!deps.Appointments) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That appointment could not be identified.");
    // Asking twice does not message the patient twice: TellStranded answers from the booking when
    // it has been told already.
    answer(res, deps.Logger, [&] { return deps.Appointments->TellStranded(req.ctx, *id, mustSession(req)->staff.id); });
  };
}

Handler rebookHandler(const Deps& deps) {
  if (!deps.Appointments) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That appointment could not be identified.");
    // The answer holds the new appointment and how the patient was told. When no free time is
    // found the request fails and the booking is put back.
    answer(res, deps.Logger, [&] { return deps.Appointments->Rebook(req.ctx, *id, mustSession(req)->staff.id); });
  };
}

// The doctor the visit goes to; the visit itself is in the path.
struct moveBody {
  std::int64_t doctorId = 0;
};
BOOST_DESCRIBE_STRUCT(moveBody, (), (doctorId))

Handler moveVisitHandler(const Deps& deps) {
  if (!deps.Appointments) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That visit could not be identified.");
    answerBody<moveBody>(req, res, deps.Logger, "That could not be read.", [&](const moveBody& in) {
      // Returns nothing on success. An unknown visit, the same doctor again or a patient no longer
      // waiting comes out as an error from MoveVisit.
      deps.Appointments->MoveVisit(req.ctx, *id, in.doctorId);
    });
  };
}

}  // namespace

// Ties each handler constructor to the name it is registered under. The names are plain strings,
// so the compiler will not notice one that no longer matches what a route asks for.
void addAppointmentsHandlers(Registry& r) {
  r.emplace("clinicHoursHandler", clinicHoursHandler);
  r.emplace("setClinicHoursHandler", setClinicHoursHandler);
  r.emplace("timetableHandler", timetableHandler);
  r.emplace("saveTimetableHandler", saveTimetableHandler);
  r.emplace("dayBookHandler", dayBookHandler);
  r.emplace("bookAppointmentHandler", bookAppointmentHandler);
  r.emplace("arriveHandler", arriveHandler);
  // Unlike the others, this constructor also takes the action name, which lets one entry serve
  // both cancelling and marking a missed appointment.
  r.emplace("appointmentActionHandler", appointmentActionHandler);
  r.emplace("followUpsHandler", followUpsHandler);
  r.emplace("appointmentCountsHandler", appointmentCountsHandler);
  r.emplace("leaveHandler", leaveHandler);
  r.emplace("markLeaveHandler", markLeaveHandler);
  r.emplace("removeLeaveHandler", removeLeaveHandler);
  r.emplace("runningLateHandler", runningLateHandler);
  r.emplace("strandedHandler", strandedHandler);
  r.emplace("tellStrandedHandler", tellStrandedHandler);
  r.emplace("rebookHandler", rebookHandler);
  r.emplace("moveVisitHandler", moveVisitHandler);
}

}  // namespace sv::http
