// Staff leave: one's own requests and balances, the approval queue, and a person's balances and
// adjustments for the staff office.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/payroll/handlers.hpp"
#include "modules/payroll/staff_leave.hpp"
#include "modules/payroll/staff_records.hpp"

namespace sv::http {

namespace {

constexpr std::string_view NoLeave = "That leave could not be identified.";
constexpr std::string_view NoLeavePerson = "That person could not be identified.";

// "short" is a C++ keyword, so the member carries an underscore. The describe line below has to
// repeat the name exactly as it is spelled here.
struct shortAnswer {
  std::vector<service::Short> short_;
};
BOOST_DESCRIBE_STRUCT(shortAnswer, (), (short_))

struct leaveAnswer {
  // The list is wrapped in a struct so that the answer is an object with a named member, not a
  // bare array.
  std::vector<service::LeaveRequest> leave;
};
BOOST_DESCRIBE_STRUCT(leaveAnswer, (), (leave))

struct balancesAnswer {
  std::vector<service::Balance> balances;
};
BOOST_DESCRIBE_STRUCT(balancesAnswer, (), (balances))

struct decideBody {
  // Starts as false, so an approval has to be stated outright in the body.
  bool approve = false;
  std::string why;
};
BOOST_DESCRIBE_STRUCT(decideBody, (), (approve, why))

struct adjustBody {
  std::int64_t kindId = 0;
  // Signed, so the body can carry a change in either direction.
  std::int64_t days = 0;
  std::string why;
};
BOOST_DESCRIBE_STRUCT(adjustBody, (), (kindId, days, why))

// Leave's refusals with their sentence (the balance's with its detail); everything else goes to
// respond, so a missing request is its 404.
void respondLeave(Response& res, const std::exception& e, const Logger& log) {
  // These three clash with something already there or with who is asking, hence 409. The second
  // list is about what was entered, hence 400. A kind left out of both falls through to respond
  // and loses the treatment given here.
  for (const ErrorKind* k : {&service::ErrLeaveDecided, &service::ErrLeaveOwn, &service::ErrLeaveOverlap})
    if (is(e, *k)) return writeError(res, 409, e.what());
  for (const ErrorKind* k : {&service::ErrLeaveSpan, &service::ErrLeaveChooseKind, &service::ErrLeaveTooMuch,
                             &service::ErrLeaveRefuseWhy, &service::ErrLeaveAllClosed, &service::ErrSayWhy,
                             &service::ErrLeaveKind})
    if (is(e, *k)) return writeError(res, 400, e.what());
  respond(res, e, log);
}

// Reads the leave of the person signed in. No staff id is taken from the request, so there is none
// to check. As in the other factories here, a missing service is noticed when the handler is made.
Handler myLeaveHandler(const Deps& deps) {
  if (!deps.StaffLeave) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.StaffLeave->Mine(req.ctx, mustSession(req)->staff.id); },
           respondLeave);
  };
}

Handler leaveShortHandler(const Deps& deps) {
  if (!deps.StaffLeave) return notBuilt;
  return [deps](Request& req, Response& res) {
    // A date missing from the query becomes an empty string and is passed on. Judging it is left
    // to the service, whose refusal comes back through respondLeave.
    const auto from = req.query("from").value_or(""), to = req.query("to").value_or("");
    answer(res, deps.Logger, [&] {
      return shortAnswer{deps.StaffLeave->WhatItLeavesShort(req.ctx, mustSession(req)->staff.id, from, to)};
    }, respondLeave);
  };
}

Handler askLeaveHandler(const Deps& deps) {
  if (!deps.StaffLeave) return notBuilt;
  return [deps](Request& req, Response& res) {
    service::NewLeave body;
    if (!readBody(req, res, body, "That leave could not be read.")) return;
    answer(res, deps.Logger, [&] {
      // The person asking is taken from the session and the body is handed over field by field, so
      // a request can be made only in one's own name.
      return deps.StaffLeave->Ask(req.ctx, mustSession(req)->staff, body.kindId, body.from, body.to, body.why);
    }, respondLeave);
  };
}

Handler cancelLeaveHandler(const Deps& deps) {
  if (!deps.StaffLeave) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, NoLeave);
    // The path's id says which request, the session says who is cancelling; the service needs both
    // to decide. The callable returns nothing, so there is no value to send back.
    answer(res, deps.Logger, [&] { deps.StaffLeave->Cancel(req.ctx, *id, mustSession(req)->staff); }, respondLeave);
  };
}

Handler leaveToApproveHandler(const Deps& deps) {
  if (!deps.StaffLeave) return notBuilt;
  return [deps](Request& req, Response& res) {
    // The queue is not narrowed to the person asking: the service is given nothing but the
    // context.
    answer(res, deps.Logger, [&] { return leaveAnswer{deps.StaffLeave->ToApprove(req.ctx)}; }, respondLeave);
  };
}

Handler decideLeaveHandler(const Deps& deps) {
  if (!deps.StaffLeave) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    // The id is checked before the body is read, so a wrong path is answered as such even when the
    // body is unreadable too.
    if (!id) return writeError(res, 400, NoLeave);
    decideBody body;
    if (!readBody(req, res, body, Unreadable)) return;
    answer(res, deps.Logger, [&] {
      // The decider's staff record goes along with the decision. A request already decided, or one
      // the service refuses as the decider's own, comes back as a 409 through respondLeave.
      deps.StaffLeave->Decide(req.ctx, *id, body.approve, body.why, mustSession(req)->staff);
    }, respondLeave);
  };
}

Handler staffLeaveHandler(const Deps& deps) {
  if (!deps.StaffLeave) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, NoLeavePerson);
    answer(res, deps.Logger, [&] {
      // The balances are taken as of the service's own clock, not the system's, so they agree with
      // the time the rest of the leave service works by.
      return balancesAnswer{deps.StaffLeave->Balances(req.ctx, *id, deps.StaffLeave->now())};
    }, respondLeave);
  };
}

Handler adjustLeaveHandler(const Deps& deps) {
  if (!deps.StaffLeave) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, NoLeavePerson);
    adjustBody body;
    if (!readBody(req, res, body, Unreadable)) return;
    answer(res, deps.Logger, [&] {
      // The person whose balance changes comes from the path, the kind, days and reason from the
      // body, and the one making the change from the session.
      deps.StaffLeave->Adjust(req.ctx, *id, body.kindId, body.days, body.why, mustSession(req)->staff);
    }, respondLeave);
  };
}

}  // namespace

// Each name is tied to a factory that takes Deps. A handler added above stays unreachable by name
// until it has its line here.
void addStaffLeaveHandlers(Registry& r) {
  r.emplace("myLeaveHandler", myLeaveHandler);
  r.emplace("leaveShortHandler", leaveShortHandler);
  r.emplace("askLeaveHandler", askLeaveHandler);
  r.emplace("cancelLeaveHandler", cancelLeaveHandler);
  r.emplace("leaveToApproveHandler", leaveToApproveHandler);
  r.emplace("decideLeaveHandler", decideLeaveHandler);
  r.emplace("staffLeaveHandler", staffLeaveHandler);
  r.emplace("adjustLeaveHandler", adjustLeaveHandler);
}

}  // namespace sv::http
