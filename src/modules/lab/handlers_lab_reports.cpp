// The lab's report files: filing one against a test, the list, one file. Every route that shows a
// patient's report admits only those who may read that patient, and every filing and file
// answered is logged as access to the record.
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "core/viewstream.hpp"
#include "http/auth.hpp"
#include "http/multipart.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/lab/lab_reports.hpp"
#include "modules/documents/uploads.hpp"

namespace sv::http {

namespace {

constexpr std::string_view NoTest = "That test could not be identified.";
constexpr std::string_view NoReport = "No report is attached to that test.";

struct attachAnswer {
  bool ok = true;
  std::int64_t number = 0;
  std::string name;
  std::string duplicate;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(attachAnswer, (), (ok, number, name, duplicate, note))

struct reportsAnswer {
  std::vector<service::ReportFile> reports;
};
BOOST_DESCRIBE_STRUCT(reportsAnswer, (), (reports))

// The patient of the path's order, 0 when the order has none; nothing when the answer is written.
std::optional<std::int64_t> patientOfOrder(const Deps& deps, Response& res, const Request& req, std::int64_t order) {
  try {
    return deps.LabReports->PatientOfOrder(req.ctx, order);
  } catch (const std::exception& e) {
    respond(res, e, deps.Logger);
    return std::nullopt;
  }
}

Handler attachReportHandler(const Deps& deps) {
  if (!deps.LabReports) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto order = pathID(req, "id");
    if (!order) return writeError(res, 400, NoTest);
    auto form = readForm(req);
    if (!form) return writeError(res, 400, "That upload could not be read.");
    const FormPart* file = form->file("file");
    if (!file) return writeError(res, 400, "No file was attached.");
    try {
      ViewStream content(file->body);
      const auto filed = deps.LabReports->Attach(req.ctx, *order, file->fileName.value_or(""), content, mustSession(req)->staff);
      std::int64_t patient = 0;
      try {
        patient = deps.LabReports->PatientOfOrder(req.ctx, *order);
      } catch (const Error& e) {
        // The file is filed: a log line that cannot be written must not turn that into a failure.
        deps.Logger.warn("record access not logged", {{"order", *order}, {"error", e}});
      }
      logAccess(deps, req, patient, "attach", "Lab report");
      writeJSON(res, 200, attachAnswer{.number = filed.number, .name = filed.name, .duplicate = filed.duplicate,
                                       .note = filed.note});
    } catch (const std::exception& e) {
      if (is(e, service::ErrReportType)) return writeError(res, 400, "Attach a PDF, PNG or JPG.");
      respond(res, e, deps.Logger);
    }
  };
}

Handler reportsHandler(const Deps& deps) {
  if (!deps.LabReports) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto order = pathID(req, "id");
    if (!order) return writeError(res, 400, NoTest);
    const auto patient = patientOfOrder(deps, res, req, *order);
    if (!patient) return;
    if (*patient == 0) return writeJSON(res, 200, reportsAnswer{});  // no such test: no files
    if (!mayRead(deps, req, res, *patient)) return;
    answer(res, deps.Logger, [&] { return reportsAnswer{deps.LabReports->Reports(req.ctx, *order)}; });
  };
}

// GET .../report (the newest file) and .../report/{number}.
Handler reportHandler(const Deps& deps) {
  if (!deps.LabReports) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto order = pathID(req, "id");
    if (!order) return writeError(res, 400, NoTest);
    std::int64_t number = 0;
    for (const auto& [name, value] : req.params) {
      if (name != "number") continue;
      const auto asked = pathID(req, "number");
      if (!asked || *asked < 1) return writeError(res, 404, NoReport);
      number = *asked;
    }
    const auto patient = patientOfOrder(deps, res, req, *order);
    if (!patient) return;
    if (*patient == 0) return writeError(res, 404, NoReport);
    if (!mayRead(deps, req, res, *patient)) return;
    std::string bytes, mime;
    try {
      auto opened = deps.LabReports->Open(req.ctx, *order, number);
      mime = opened.mime;
      bytes.assign(std::istreambuf_iterator<char>(opened.file), std::istreambuf_iterator<char>());
      if (opened.file.bad() || bytes.size() != opened.size) {
        deps.Logger.warn("serving a lab report", {{"order", *order}, {"error", "the file could not be read whole"}});
        return writeError(res, 404, NoReport);
      }
    } catch (const std::exception& e) {
      if (!is(e, ErrNotFound)) return respond(res, e, deps.Logger);
      return writeError(res, 404, NoReport);
    }
    logAccess(deps, req, *patient, "view", "Lab report");
    res.headers.set("Content-Type", mime);
    // One name whatever the stored type: the browser shows it inline either way.
    res.headers.set("Content-Disposition", "inline; filename=\"lab-report.pdf\"");
    res.writeHeader(200);
    res.setBody(std::move(bytes));
  };
}

}  // namespace

void addLabReportsHandlers(Registry& r) {
  r.emplace("attachReportHandler", attachReportHandler);
  r.emplace("reportsHandler", reportsHandler);
  r.emplace("reportHandler", reportHandler);
}

}  // namespace sv::http
