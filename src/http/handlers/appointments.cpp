// The clinic hours and the doctors' weekly timetables.
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <fmt/format.h>

#include "core/text.hpp"
#include "core/time.hpp"
#include "http/handlers/handlers.hpp"
#include "http/respond.hpp"
#include "service/appointments.hpp"

namespace sv::http {

namespace {

struct hoursBody {
  std::string hours;
};
BOOST_DESCRIBE_STRUCT(hoursBody, (), (hours))

struct hoursAnswer {
  std::string hours;
  Omit<std::string> closes;  // left out when the closing time cannot be worked out
  bool roundTheClock = false;
};
BOOST_DESCRIBE_STRUCT(hoursAnswer, (), (hours, closes, roundTheClock))

// The bookings a new week leaves outside the doctor's hours.
struct strandedAnswer {
  std::vector<std::string> stranded;
};
BOOST_DESCRIBE_STRUCT(strandedAnswer, (), (stranded))

// "8:00 PM": the 12-hour clock without a leading zero.
std::string twelveHour(Time t) {
  auto p = localParts(t);
  int hour = p.hour % 12 == 0 ? 12 : p.hour % 12;
  return fmt::format("{}:{:02d} {}", hour, p.minute, p.hour < 12 ? "AM" : "PM");
}

// What both hours routes answer for the hours text. A clinic without wards closes every day,
// and this version has no wards.
hoursAnswer clinicHours(const Ctx& ctx, const service::Appointments& appointments, std::string hours) {
  hoursAnswer out{.hours = std::move(hours)};
  try {
    out.closes = twelveHour(appointments.ClosingTime(ctx, SystemClock{}.now()));
  } catch (const Error&) {
    // Hours that do not read have no closing time to show.
  }
  return out;
}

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
      return clinicHours(req.ctx, *deps.Appointments, std::string(trimSpace(in.hours)));
    });
  };
}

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
    if (!id) return writeError(res, 400, "That doctor could not be identified.");
    answerBody<service::Timetable>(req, res, deps.Logger, "That timetable could not be read.",
                                   [&](const service::Timetable& in) {
                                     deps.Appointments->SaveTimetable(req.ctx, *id, in);
                                     return strandedAnswer{};
                                   });
  };
}

}  // namespace

void addAppointmentsHandlers(Registry& r) {
  r.emplace("clinicHoursHandler", clinicHoursHandler);
  r.emplace("setClinicHoursHandler", setClinicHoursHandler);
  r.emplace("timetableHandler", timetableHandler);
  r.emplace("saveTimetableHandler", saveTimetableHandler);
}

}  // namespace sv::http
