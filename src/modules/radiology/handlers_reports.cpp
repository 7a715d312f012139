// Reports and templates: saving and signing a report, the signed report's data for the page, and
// the clinic's report templates.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/radiology/handlers.hpp"
#include "modules/radiology/radiology.hpp"

namespace sv::http {

namespace {

// Wraps the list so the answer is an object with a templates field, to which other fields can be
// added without changing the list's shape.
struct templatesAnswer {
  std::vector<service::RadiologyTemplate> templates;
};
BOOST_DESCRIBE_STRUCT(templatesAnswer, (), (templates))

Handler saveReportHandler(const Deps& deps) {
  // The choice is made while the handler is being built, so a Radiology set afterwards would not
  // replace notBuilt.
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = studyID(res, req);
    if (!id) return;
    answerBody<service::ReportRequest>(req, res, deps.Logger, "That report could not be read.", [&](const auto& in) {
      // Passes the whole staff record from the session, where the Form F handlers pass only its
      // id. The signer's identity is thus not taken from the body.
      return deps.Radiology->SaveReport(req.ctx, *id, mustSession(req)->staff, in);
    });
  };
}

Handler radiologyReportDocHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = studyID(res, req);
    if (!id) return;
    answer(res, deps.Logger, [&] {
      // The document is read first because its study holds the patient id for the access log. A
      // failed read leaves no log entry, and the document is answered only after logAccess
      // returns.
      auto doc = deps.Radiology->ReportDoc(req.ctx, *id, queryNumber(req, "letterhead"));
      logAccess(deps, req, doc.study.patientId, "view", "Radiology report");
      return doc;
    });
  };
}

Handler radiologyTemplatesHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    // A request without a modality asks for "" and so is the same as one that sends it empty;
    // Templates decides what that selects.
    answer(res, deps.Logger,
           [&] { return templatesAnswer{deps.Radiology->Templates(req.ctx, req.query("modality").value_or(""))}; });
  };
}

Handler saveRadiologyTemplateHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<service::RadiologyTemplate>(req, res, deps.Logger, "That template could not be read.",
                                           [&](const auto& t) {
                                             // SaveTemplate's result is not passed on. The page
                                             // gets only okAnswer and must ask for the list again
                                             // to see the stored template.
                                             deps.Radiology->SaveTemplate(req.ctx, mustSession(req)->staff.id, t);
                                             return okAnswer{};
                                           });
  };
}

Handler deleteRadiologyTemplateHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    // An id that cannot be read is turned down here, so DeleteTemplate is called only with a
    // number from the path.
    if (!id) return writeError(res, 400, "That template could not be identified.");
    answer(res, deps.Logger, [&] { deps.Radiology->DeleteTemplate(req.ctx, *id); });
  };
}

}  // namespace

void addReportsHandlers(Registry& r) {
  r.emplace("saveReportHandler", saveReportHandler);
  r.emplace("radiologyReportDocHandler", radiologyReportDocHandler);
  r.emplace("radiologyTemplatesHandler", radiologyTemplatesHandler);
  r.emplace("saveRadiologyTemplateHandler", saveRadiologyTemplateHandler);
  r.emplace("deleteRadiologyTemplateHandler", deleteRadiologyTemplateHandler);
}

}  // namespace sv::http
