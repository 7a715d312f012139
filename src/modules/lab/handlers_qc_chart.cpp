// The Levey-Jennings chart of a control's test, taking the lab's own mean and SD as its target,
// and the month's QC log for the web client to print on the letterhead.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "auth/access_log.hpp"
#include "modules/lab/lab_qc.hpp"

namespace sv::http {

namespace {

struct useOwnBody {
  std::int64_t controlId = 0;
  std::string code;
};
BOOST_DESCRIBE_STRUCT(useOwnBody, (), (controlId, code))

// Too few accepted values is the chart's everyday answer, not a fault: 409 with its sentence and
// nothing logged.
void respondOwn(Response& res, const std::exception& error, const Logger& log) {
  if (is(error, service::ErrOwnTooFew)) return writeError(res, 409, error.what());
  respond(res, error, log);
}

Handler qcChartHandler(const Deps& deps) {
  if (!deps.LabQC) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto control = readID(req.query("control").value_or(""));
    auto code = req.query("code").value_or("");
    if (!control || code.empty()) return writeError(res, 400, "Choose a control and a test.");
    auto month = req.query("month").value_or("");
    answer(res, deps.Logger, [&] { return deps.LabQC->Chart(req.ctx, *control, code, month); });
  };
}

Handler useOwnHandler(const Deps& deps) {
  if (!deps.LabQC) return notBuilt;
  return [deps](Request& req, Response& res) {
    useOwnBody body;
    if (!readBody(req, res, body, "That could not be read.")) return;
    answer(
        res, deps.Logger,
        [&] { return deps.LabQC->UseOwn(req.ctx, body.controlId, body.code, mustSession(req)->staff); }, respondOwn);
  };
}

Handler qcMonthDocHandler(const Deps& deps) {
  if (!deps.LabQC) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto month = req.query("month").value_or("");
    // A letterhead that does not read names none: the one for reports is taken.
    auto letterhead = queryNumber(req, "letterhead");
    const auto& by = mustSession(req)->staff;
    service::QCMonthDoc doc;
    try {
      doc = deps.LabQC->Month(req.ctx, month, letterhead, by);
    } catch (const std::exception& e) {
      return respond(res, e, deps.Logger);
    }
    // The print is answered whether or not the log takes it.
    if (deps.Access) {
      try {
        deps.Access->RecordReport(req.ctx, by.id, "Lab QC", doc.label, 0, "print", clientIP(deps, req));
      } catch (const std::exception& e) {
        deps.Logger.warn("the month's QC not logged", {{"error", e}});
      }
    }
    writeJSON(res, 200, doc);
  };
}

}  // namespace

void addQCChartHandlers(Registry& r) {
  r.emplace("qcChartHandler", qcChartHandler);
  r.emplace("useOwnHandler", useOwnHandler);
  r.emplace("qcMonthDocHandler", qcMonthDocHandler);
}

}  // namespace sv::http
