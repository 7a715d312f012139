// The report viewer: a finished lab or radiology report with its previous one, sending it to the
// patient, noting that it was printed. Every route admits only those who may read the report's
// patient, and every view, send and print is logged as access to the record.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/desk/messages.hpp"
#include "modules/records/handlers.hpp"
#include "modules/records/viewer.hpp"

namespace sv::http {

namespace {

constexpr std::string_view NoSuchReport = "That report could not be found.";

struct printedBody {
  bool download = false;
};
BOOST_DESCRIBE_STRUCT(printedBody, (), (download))

// The report of the path: its kind ("lab" or "radiology", as written) and id.
std::optional<std::pair<std::string_view, std::int64_t>> reportKind(const Request& req) {
  const auto kind = req.param("kind");
  const auto id = pathID(req, "id");
  if ((kind != "lab" && kind != "radiology") || !id) return std::nullopt;
  return std::pair{kind, *id};
}

std::string_view reportContext(std::string_view kind) {
  return kind == "radiology" ? "Radiology report" : "Lab report";
}

// The patient of the path's report when the signed-in person may read them (0 when there is no
// such report); nothing when the answer is written.
std::optional<std::int64_t> readableReport(const Deps& deps, const Request& req, Response& res,
                                           std::pair<std::string_view, std::int64_t> report) {
  std::int64_t patient = 0;
  try {
    patient = deps.Viewer->PatientOf(req.ctx, report.first, report.second);
  } catch (const std::exception& e) {
    respond(res, e, deps.Logger);
    return std::nullopt;
  }
  if (patient != 0 && !mayRead(deps, req, res, patient)) return std::nullopt;
  return patient;
}

Handler viewReportHandler(const Deps& deps) {
  if (!deps.Viewer) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto report = reportKind(req);
    if (!report) return writeError(res, 404, NoSuchReport);
    service::ReportView view;
    try {
      view = report->first == "lab" ? deps.Viewer->Lab(req.ctx, report->second)
                                    : deps.Viewer->Radiology(req.ctx, report->second);
    } catch (const std::exception& e) {
      return respond(res, e, deps.Logger);
    }
    if (!mayRead(deps, req, res, view.patientId)) return;
    logAccess(deps, req, view.patientId, "view", reportContext(report->first));
    writeJSON(res, 200, view);
  };
}

Handler sendReportHandler(const Deps& deps) {
  if (!deps.Viewer || !deps.Messages) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto report = reportKind(req);
    if (!report) return writeError(res, 404, NoSuchReport);
    const auto patient = readableReport(deps, req, res, *report);
    if (!patient) return;
    answer(res, deps.Logger, [&] {
      // Radiology's studies go to the messages as negative ids, beside the lab's orders.
      auto sent = deps.Messages->SendReport(req.ctx, report->first == "lab" ? report->second : -report->second);
      logAccess(deps, req, *patient, "export", std::string(reportContext(report->first)) + " sent on WhatsApp");
      return sent;
    });
  };
}

Handler reportPrintedHandler(const Deps& deps) {
  if (!deps.Viewer) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto report = reportKind(req);
    if (!report) return writeError(res, 400, Unreadable);
    printedBody body;
    if (!readBody(req, res, body, Unreadable)) return;
    const auto patient = readableReport(deps, req, res, *report);
    if (!patient) return;
    logAccess(deps, req, *patient, body.download ? "export" : "print", reportContext(report->first));
    writeJSON(res, 200, okAnswer{});
  };
}

}  // namespace

void addViewerHandlers(Registry& r) {
  r.emplace("viewReportHandler", viewReportHandler);
  r.emplace("sendReportHandler", sendReportHandler);
  r.emplace("reportPrintedHandler", reportPrintedHandler);
}

}  // namespace sv::http
