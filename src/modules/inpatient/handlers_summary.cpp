// The discharge summary of a stay: reading it, its document, saving a draft and signing.
#include <string>
#include <string_view>

#include "http/auth.hpp"
#include "http/deps.hpp"
#include "http/respond.hpp"
#include "modules/inpatient/handlers.hpp"
#include "modules/inpatient/summary.hpp"

namespace sv::http {

namespace {

Handler summaryHandler(const Deps& deps) {
  if (!deps.Summaries || !deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto stay = readableStay(res, req, deps);
    if (!stay) return;
    answer(res, deps.Logger, [&] {
      // The summary is kept in a variable so that the view is logged after a successful read but
      // before the reply goes out.
      auto summary = deps.Summaries->Get(req.ctx, stay->id);
      logAccess(deps, req, stay->patientId, "view", "Discharge summary " + stay->number);
      return summary;
    });
  };
}

Handler summaryDocHandler(const Deps& deps) {
  if (!deps.Summaries || !deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto stay = readableStay(res, req, deps);
    if (!stay) return;
    answer(res, deps.Logger, [&] {
      auto doc = deps.Summaries->Doc(req.ctx, stay->id, queryNumber(req, "version"), queryNumber(req, "letterhead"));
      // Logged as "print", while reading the summary is logged as "view", so the two uses can be
      // told apart in the log.
      logAccess(deps, req, stay->patientId, "print", "Discharge summary " + stay->number);
      return doc;
    });
  };
}

// "save" keeps a draft, "sign" signs what is sent.
Handler saveSummaryHandler(const Deps& deps, std::string_view how) {
  if (!deps.Summaries || !deps.Admissions) return notBuilt;
  // The word is reduced to a bool here because a string_view captured in the lambda could outlive
  // its text. A word other than "sign" keeps a draft, so nothing is signed by a misspelt one.
  const bool sign = how == "sign";
  return [deps, sign](Request& req, Response& res) {
    const auto stay = readableStay(res, req, deps);
    if (!stay) return;
    answerBody<service::DischargeSummary>(req, res, deps.Logger, "That summary could not be read.", [&](auto& in) {
      const auto& by = mustSession(req)->staff;
      // Both calls stand in one conditional expression, so their results must share a type and the
      // client gets one form of reply for a draft and a signature.
      return sign ? deps.Summaries->Sign(req.ctx, stay->id, in, by) : deps.Summaries->Save(req.ctx, stay->id, in, by);
    });
  };
}

}  // namespace

void addSummaryHandlers(Registry& r) {
  r.emplace("summaryHandler", summaryHandler);
  r.emplace("summaryDocHandler", summaryDocHandler);
  // This factory takes a second argument besides Deps, so the registry's value has to hold both
  // forms.
  r.emplace("saveSummaryHandler", saveSummaryHandler);
}

}  // namespace sv::http
