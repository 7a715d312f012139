// The tax page: the period's summary with the registration it carries, saving the registration,
// and the accountant's tax files.
#include <filesystem>

#include <fmt/format.h>

#include "http/respond.hpp"
#include "http/spool.hpp"
#include "modules/billing/billing.hpp"
#include "modules/reports/handlers.hpp"
#include "modules/reports/tax.hpp"

namespace sv::http {

namespace {

Handler taxSummaryHandler(const Deps& deps) {
  if (!deps.Tax) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.Tax->Summary(req.ctx, periodFrom(req, SystemClock().now())); });
  };
}

Handler setRegistrationHandler(const Deps& deps) {
  if (!deps.Tax) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<service::TaxRegistration>(req, res, deps.Logger, Unreadable, [&](const service::TaxRegistration& r) {
      deps.Tax->SetRegistration(req.ctx, r.registered, r.gstin, r.stateCode, r.thresholdBasis, r.filing);
    });
  };
}

// A tax file is written whole before any of it is sent: an accountant must never take a register
// cut short by a failure for a whole one. A failure answers an error and no file; a request that
// ran out of time answers 504.
Handler exportHandler(const Deps& deps) {
  if (!deps.Tax || !deps.Billing) return notBuilt;
  return [deps](Request& req, Response& res) {
    bool registered = false;
    try {
      registered = deps.Billing->GSTRegistered(req.ctx);
    } catch (const std::exception& e) {
      return respond(res, e, deps.Logger);
    }
    if (!registered)
      return writeError(res, 409, "This clinic is not registered for GST, so there are no tax files to export.");
    const std::string kind(req.param("kind"));
    const auto& kinds = service::taxExports();
    const auto run = kinds.find(kind);
    if (run == kinds.end()) return writeError(res, 404, "There is no such tax file.");
    const auto period = periodFrom(req, SystemClock().now());
    try {
      AnswerFile file(std::filesystem::temp_directory_path());
      (deps.Tax->*run->second)(req.ctx, file.out(), period);
      res.headers.set("Content-Type", "text/csv; charset=utf-8");
      res.headers.set("Cache-Control", "no-store");  // it names patients
      res.headers.set("Content-Disposition",
                      "attachment; filename=" + quotedFilename(fmt::format("{}-{}.csv", kind, localDay(period.from))));
      file.send(res, 200);
    } catch (const std::exception& e) {
      deps.Logger.error("export failed", {{"kind", kind}, {"error", e}});
      res.headers.remove("Content-Disposition");
      res.headers.remove("Cache-Control");
      if (is(e, ErrDeadlineExceeded) || is(e, ErrCanceled)) return res.writeHeader(504);
      respond(res, e, deps.Logger);
    }
  };
}

}  // namespace

void addTaxHandlers(Registry& r) {
  r.emplace("taxSummaryHandler", taxSummaryHandler);
  r.emplace("setRegistrationHandler", setRegistrationHandler);
  r.emplace("exportHandler", exportHandler);
}

}  // namespace sv::http
