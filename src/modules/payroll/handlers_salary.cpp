// Pay: a person's pay record, salary and advances; the month's salary sheet, its one-offs, lock
// and payment; payslips and the sheet as CSV. Every member lists and prints their own payslips of
// locked months.
#include <cstdint>
#include <string>

#include <boost/describe.hpp>
#include <fmt/format.h>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/payroll/handlers.hpp"
#include "modules/payroll/salary.hpp"
#include "modules/payroll/staff_records.hpp"
#include "pdf/sheet.hpp"

namespace sv::http {

// Walks a table of refusal kinds and answers with the status beside the first one that matches,
// using the exception's own text as the message. An error of no listed kind goes on to respond.
// The handlers below pass this function to answer, or call it from their own catch, so a refusal
// reads the same on the JSON, PDF and CSV routes.
void respondSalary(Response& res, const std::exception& e, const Logger& log) {
  // The table is static, so it is built on the first call and then reused. 409 stands for a run in
  // the wrong state (locked, not there, not yet locked), 400 for input that has to be corrected. A
  // new kind of refusal in the pay service needs a row here to get its own status.
  static const std::pair<const ErrorKind*, int> own[] = {
      {&service::ErrPayLocked, 409}, {&service::ErrPayNoRun, 409},   {&service::ErrPayNotLocked, 409},
      {&service::ErrPayMonth, 400},  {&service::ErrPayAmount, 400},  {&service::ErrSayWhy, 400},
      {&service::ErrPayMode, 400},   {&service::ErrPayAdvance, 400}, {&service::ErrPayNoLine, 400}};
  for (const auto& [kind, status] : own)
    if (is(e, *kind)) return writeError(res, status, e.what());
  respond(res, e, log);
}

namespace {

constexpr std::string_view NoPayPerson = "That person could not be identified.";
constexpr std::string_view NotReady = "That month's payslip is not ready.";

// The person paid comes in the body because this route takes the month, not a staff id, from its
// path.
struct paidBody {
  std::int64_t staffId = 0;
  std::string mode;
};
BOOST_DESCRIBE_STRUCT(paidBody, (), (staffId, mode))

// The staff id of the path, or a 400 answered.
std::optional<std::int64_t> payPerson(const Request& req, Response& res) {
  // An empty result means the 400 is already written, so a caller must return at once and write
  // nothing more.
  auto id = pathID(req, "id");
  if (!id) writeError(res, 400, NoPayPerson);
  return id;
}

// The service is tested once, when the handler is made, not on each request. The lambda copies
// deps, so it does not lean on the caller's object, but Salary is held by pointer and must outlive
// the handler. The other factories here follow the same pattern.
Handler payRecordHandler(const Deps& deps) {
  if (!deps.Salary) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = payPerson(req, res);
    if (!id) return;
    // The session's staff goes along as the reader, because Record writes the reading to the pay
    // log under that name.
    answer(res, deps.Logger, [&] { return deps.Salary->Record(req.ctx, *id, mustSession(req)->staff); },
           respondSalary);
  };
}

Handler setSalaryHandler(const Deps& deps) {
  if (!deps.Salary) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = payPerson(req, res);
    if (!id) return;
    service::Structure body;
    if (!readBody(req, res, body, "That salary could not be read.")) return;
    // The write and the reading back sit in one callable, so a refusal from either goes through
    // respondSalary. The answer is the record as it stands after the change, and the pay log gains
    // a "read" entry beside the "salary set" one.
    answer(res, deps.Logger, [&] {
      const auto& actor = mustSession(req)->staff;
      deps.Salary->SetStructure(req.ctx, *id, body, actor);
      return deps.Salary->Record(req.ctx, *id, actor);
    }, respondSalary);
  };
}

Handler giveAdvanceHandler(const Deps& deps) {
  if (!deps.Salary) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = payPerson(req, res);
    if (!id) return;
    service::Advance body;
    if (!readBody(req, res, body, "That advance could not be read.")) return;
    // Works as in setSalaryHandler: the record read back already has the new advance laid out
    // against what has been recovered so far.
    answer(res, deps.Logger, [&] {
      const auto& actor = mustSession(req)->staff;
      deps.Salary->GiveAdvance(req.ctx, *id, body, actor);
      return deps.Salary->Record(req.ctx, *id, actor);
    }, respondSalary);
  };
}

Handler salarySheetHandler(const Deps& deps) {
  if (!deps.Salary) return notBuilt;
  return [deps](Request& req, Response& res) {
    // The month is passed on as it came. The service checks its form and throws ErrPayMonth, which
    // becomes a 400 here.
    answer(res, deps.Logger,
           [&] { return deps.Salary->Sheet(req.ctx, req.param("month"), mustSession(req)->staff); }, respondSalary);
  };
}

Handler workOutSalaryHandler(const Deps& deps) {
  if (!deps.Salary) return notBuilt;
  return [deps](Request& req, Response& res) {
    // Unlike reading the sheet, this creates the month's run when there is none and replaces the
    // lines of one that is still open.
    answer(res, deps.Logger,
           [&] { return deps.Salary->WorkOut(req.ctx, req.param("month"), mustSession(req)->staff); }, respondSalary);
  };
}

Handler salaryExtraHandler(const Deps& deps) {
  if (!deps.Salary) return notBuilt;
  return [deps](Request& req, Response& res) {
    service::Extra body;
    if (!readBody(req, res, body, Unreadable)) return;
    answer(res, deps.Logger, [&] {
      // Only these four fields are carried over from the body. Anything else a client managed to
      // set in Extra is left behind at its default.
      service::Extra e{.staffId = body.staffId, .kind = body.kind, .amount = body.amount, .why = body.why};
      return deps.Salary->AddExtra(req.ctx, req.param("month"), std::move(e), mustSession(req)->staff);
    }, respondSalary);
  };
}

Handler lockSalaryHandler(const Deps& deps) {
  if (!deps.Salary) return notBuilt;
  return [deps](Request& req, Response& res) {
    // Locking works the figures out afresh before it closes the month, so the sheet answered can
    // differ from the one last read.
    answer(res, deps.Logger,
           [&] { return deps.Salary->Lock(req.ctx, req.param("month"), mustSession(req)->staff); }, respondSalary);
  };
}

Handler salaryPaidHandler(const Deps& deps) {
  if (!deps.Salary) return notBuilt;
  return [deps](Request& req, Response& res) {
    paidBody body;
    if (!readBody(req, res, body, Unreadable)) return;
    answer(res, deps.Logger, [&] {
      const auto& actor = mustSession(req)->staff;
      // The payment is recorded first and the sheet read after it, so the answer shows the
      // person's line with its mode and day of payment.
      deps.Salary->MarkPaid(req.ctx, req.param("month"), body.staffId, body.mode, actor);
      return deps.Salary->Sheet(req.ctx, req.param("month"), actor);
    }, respondSalary);
  };
}

Handler payslipHandler(const Deps& deps) {
  if (!deps.Salary) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = payPerson(req, res);
    if (!id) return;
    // The result is a PDF, not a value for answer to send, so this handler catches for itself and
    // still ends in respondSalary.
    try {
      writePDF(res, deps.Salary->Payslip(req.ctx, req.param("month"), *id, mustSession(req)->staff));
    } catch (const std::exception& e) {
      respondSalary(res, e, deps.Logger);
    }
  };
}

Handler myPayslipsHandler(const Deps& deps) {
  if (!deps.Salary) return notBuilt;
  return [deps](Request& req, Response& res) {
    // The id comes from the session alone; nothing in the request can name another person.
    answer(res, deps.Logger, [&] { return deps.Salary->MyPayslips(req.ctx, mustSession(req)->staff.id); },
           respondSalary);
  };
}

// Only a month of the member's own list: a locked month in which they have a line.
Handler myPayslipHandler(const Deps& deps) {
  if (!deps.Salary) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto& member = mustSession(req)->staff;
    const auto month = req.param("month");
    try {
      bool listed = false;
      // The month is compared as plain text with the member's own list. A malformed month
      // therefore matches nothing and gets the 404 below, not the 400 for a wrong month.
      for (const auto& p : deps.Salary->MyPayslips(req.ctx, member.id)) listed = listed || p.month == month;
      if (!listed) return writeError(res, 404, NotReady);
      // The member is both the person the payslip is for and the one asking for it.
      writePDF(res, deps.Salary->Payslip(req.ctx, month, member.id, member));
    } catch (const std::exception& e) {
      respondSalary(res, e, deps.Logger);
    }
  };
}

// The file is made whole before anything is answered: a failure answers its error, never a cut
// or empty sheet under 200.
Handler salaryCSVHandler(const Deps& deps) {
  if (!deps.Salary) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto month = req.param("month");
    std::string file;
    try {
      deps.Salary->CSV(req.ctx, month, file, mustSession(req)->staff);
    } catch (const std::exception& e) {
      // Refusals are ordinary answers to the person asking and are not logged. Other failures are
      // logged here with what was being done, before the error is answered.
      if (!isRefusal(e)) deps.Logger.error("exporting the salary sheet", {{"error", std::string_view(e.what())}});
      return respondSalary(res, e, deps.Logger);
    }
    writeAttachment(res, fmt::format("salary-{}.csv", month), "text/csv; charset=utf-8", std::move(file));
  };
}

}  // namespace

// What is registered under each name is the factory, not a finished handler. Whether a route works
// or answers notBuilt is settled when the factory is called with its Deps.
void addSalaryHandlers(Registry& r) {
  r.emplace("payRecordHandler", payRecordHandler);
  r.emplace("setSalaryHandler", setSalaryHandler);
  r.emplace("giveAdvanceHandler", giveAdvanceHandler);
  r.emplace("salarySheetHandler", salarySheetHandler);
  r.emplace("workOutSalaryHandler", workOutSalaryHandler);
  r.emplace("salaryExtraHandler", salaryExtraHandler);
  r.emplace("lockSalaryHandler", lockSalaryHandler);
  r.emplace("salaryPaidHandler", salaryPaidHandler);
  r.emplace("payslipHandler", payslipHandler);
  r.emplace("myPayslipsHandler", myPayslipsHandler);
  r.emplace("myPayslipHandler", myPayslipHandler);
  r.emplace("salaryCSVHandler", salaryCSVHandler);
}

}  // namespace sv::http
