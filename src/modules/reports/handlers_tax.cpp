// The tax page: the period's summary with the registration it carries, and saving the
// registration.
#include "http/respond.hpp"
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

}  // namespace

void addTaxHandlers(Registry& r) {
  r.emplace("taxSummaryHandler", taxSummaryHandler);
  r.emplace("setRegistrationHandler", setRegistrationHandler);
}

}  // namespace sv::http
