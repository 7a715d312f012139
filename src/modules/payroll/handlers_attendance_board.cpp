// The day board, the requests to put a day right and their decisions, and each person's own month.
#include "core/json.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/payroll/attendance.hpp"
#include "modules/payroll/handlers.hpp"
#include "modules/payroll/staff_leave.hpp"

namespace sv::http {

namespace {

// `approve` starts as false, so a default-made body stands for a refusal, which `Decide` turns
// down when no reason is given.
struct DecideFixBody {
  bool approve = false;
  std::string why;
};
BOOST_DESCRIBE_STRUCT(DecideFixBody, (), (approve, why))

// Who is on leave on the date "YYYY-MM-DD", or today when the text is no date.
service::LeaveMap onLeave(const Deps& deps, const Ctx& ctx, std::string_view day) {
  // `startOfDay` serves only as a test here; the text itself is passed on unchanged when it is
  // accepted.
  const auto date = startOfDay(day) ? std::string(day) : localDay(systemClock.now());
  return service::OnLeave(ctx, *deps.DB, date, deps.Logger);
}

Handler attendanceDayHandler(const Deps& deps) {
  if (!deps.Attendance) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto day = req.query("day").value_or("");
    // The leave map is an argument, so it is looked up before `Day` runs. `Day` gets the query
    // text as it came, without the fallback to today made for the leave.
    answer(
        res, deps.Logger, [&] { return deps.Attendance->Day(req.ctx, day, onLeave(deps, req.ctx, day)); },
        respondAttendance);
  };
}

Handler askFixHandler(const Deps& deps) {
  if (!deps.Attendance) return notBuilt;
  return [deps](Request& req, Response& res) {
    service::NewFix body;
    if (!readBody(req, res, body, Unreadable)) return;
    // The session names the person, and `AskFix` files the request for that same person, so the
    // body cannot ask on someone else's behalf.
    answer(
        res, deps.Logger, [&] { return deps.Attendance->AskFix(req.ctx, mustSession(req)->staff, body); },
        respondAttendance);
  };
}

Handler decideFixHandler(const Deps& deps) {
  if (!deps.Attendance) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That could not be identified.");
    DecideFixBody body;
    if (!readBody(req, res, body, Unreadable)) return;
    answer(
        res, deps.Logger,
        [&] { deps.Attendance->Decide(req.ctx, *id, body.approve, body.why, mustSession(req)->staff); },
        respondAttendance);
  };
}

Handler myAttendanceHandler(const Deps& deps) {
  if (!deps.Attendance) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto month = req.query("month").value_or("");
    // The staff id comes from the session and not from the query, which keeps each person to their
    // own month.
    answer(
        res, deps.Logger, [&] { return deps.Attendance->Mine(req.ctx, mustSession(req)->staff.id, month); },
        respondAttendance);
  };
}

}  // namespace

void addAttendanceBoardHandlers(Registry& r) {
  r.emplace("attendanceDayHandler", attendanceDayHandler);
  r.emplace("askFixHandler", askFixHandler);
  r.emplace("decideFixHandler", decideFixHandler);
  r.emplace("myAttendanceHandler", myAttendanceHandler);
}

}  // namespace sv::http
