// The owner's audit page: who signed in or failed to, who opened which record or report, and
// where work started before payment.
#include <vector>

#include "auth/access_log.hpp"
#include "auth/auth.hpp"
#include "http/respond.hpp"
#include "modules/records/handlers.hpp"
#include "modules/records/reads.hpp"

namespace sv::http {

namespace {

struct attemptsAnswer {
  std::vector<auth::Attempt> attempts;
};
BOOST_DESCRIBE_STRUCT(attemptsAnswer, (), (attempts))

struct entriesAnswer {
  std::vector<auth::AccessEntry> entries;
};
BOOST_DESCRIBE_STRUCT(entriesAnswer, (), (entries))

Handler signInAttemptsHandler(const Deps& deps) {
  if (!deps.Auth) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return attemptsAnswer{deps.Auth->RecentAttempts(req.ctx, 50)}; });
  };
}

// An unreadable patient, like none, lists every patient's lines and the reports'.
Handler recordAccessHandler(const Deps& deps) {
  if (!deps.Access) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger,
           [&] { return entriesAnswer{deps.Access->Recent(req.ctx, queryNumber(req, "patient"), 100)}; });
  };
}

void exemptionsFailed(Response& res, const std::exception& e, const Logger& log) {
  log.error("reading gate exemptions", {{"error", e}});
  writeError(res, 500, "Could not load the exemptions.");
}

Handler gateExemptionsHandler(const Deps& deps) {
  if (!deps.Reads) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.Reads->GateExemptions(req.ctx); }, exemptionsFailed);
  };
}

}  // namespace

void addAuditHandlers(Registry& r) {
  r.emplace("signInAttemptsHandler", signInAttemptsHandler);
  r.emplace("recordAccessHandler", recordAccessHandler);
  r.emplace("gateExemptionsHandler", gateExemptionsHandler);
}

}  // namespace sv::http
