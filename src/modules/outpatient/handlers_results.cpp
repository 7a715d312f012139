// Finishing a piece of queued work with its result, and the doctor's recent results.
#include <cmath>
#include <cstdint>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/outpatient/clinical.hpp"

namespace sv::http {

namespace {

// Takes in the result that finishes an order and lists a doctor's recent ones, both through the
// Clinical service. A result passes the path, body and number checks and then the right to read
// the order before it is recorded.
struct resultsAnswer {
  std::vector<service::ResultSummary> results;
};
BOOST_DESCRIBE_STRUCT(resultsAnswer, (), (results))

constexpr std::string_view kUnreadable = "That result could not be read.";

// An absent number passes, since a value may come without limits; NaN and the infinities do not.
bool finite(const std::optional<double>& v) { return !v || std::isfinite(*v); }

// False for a value that is no number at all.
bool readable(const service::ResultRequest& in) {
  // One bad number refuses the whole result: 5.4 with no limits passes, but 5.4 with a NaN refLow
  // does not. An empty list passes.
  for (const auto& v : in.values)
    if (!finite(v.value) || !finite(v.refLow) || !finite(v.refHigh)) return false;
  return true;
}

Handler completeOrderHandler(const Deps& deps) {
  if (!deps.Clinical) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That work could not be identified.");
    service::ResultRequest in;
    if (!readBody(req, res, in, kUnreadable)) return;
    // Gives the same answer as a body that is not readable, and comes before RecordResult so that
    // no part of the result is stored.
    if (!readable(in)) return writeError(res, 400, kUnreadable);
    if (!mayReadOrder(deps, req, res, *id)) return;
    answer(res, deps.Logger, [&] {
      ownWork(deps, req, res, [&] { deps.Clinical->RecordResult(req.ctx, *id, mustSession(req)->staff, in); });
    });
  };
}

Handler doctorResultsHandler(const Deps& deps) {
  if (!deps.Clinical) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger,
           [&] { return resultsAnswer{deps.Clinical->RecentResults(req.ctx, mustSession(req)->staff.id, 50)}; });
  };
}

}  // namespace

void addResultsHandlers(Registry& r) {
  r.emplace("completeOrderHandler", completeOrderHandler);
  r.emplace("doctorResultsHandler", doctorResultsHandler);
}

}  // namespace sv::http
