// The owner's audit page: who signed in or failed to, who opened which record or report, and
// where work started before payment.
#include <charconv>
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
    try {
      writeJSON(res, 200, attemptsAnswer{deps.Auth->RecentAttempts(req.ctx, 50)});
    } catch (const std::exception& e) {
      respond(res, e, deps.Logger);
    }
  };
}

Handler recordAccessHandler(const Deps& deps) {
  if (!deps.Access) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto text = req.query("patient").value_or("");
    std::int64_t patient = 0;
    if (const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), patient);
        ec != std::errc() || end != text.data() + text.size())
      patient = 0;  // unreadable: every patient
    try {
      writeJSON(res, 200, entriesAnswer{deps.Access->Recent(req.ctx, patient, 100)});
    } catch (const std::exception& e) {
      respond(res, e, deps.Logger);
    }
  };
}

Handler gateExemptionsHandler(const Deps& deps) {
  if (!deps.Reads) return notBuilt;
  return [deps](Request& req, Response& res) {
    service::Exemptions list;
    try {
      list = deps.Reads->GateExemptions(req.ctx);
    } catch (const std::exception& e) {
      deps.Logger.error("reading gate exemptions", {{"error", e}});
      return writeError(res, 500, "Could not load the exemptions.");
    }
    writeJSON(res, 200, list);
  };
}

}  // namespace

void addAuditHandlers(Registry& r) {
  r.emplace("signInAttemptsHandler", signInAttemptsHandler);
  r.emplace("recordAccessHandler", recordAccessHandler);
  r.emplace("gateExemptionsHandler", gateExemptionsHandler);
}

}  // namespace sv::http
