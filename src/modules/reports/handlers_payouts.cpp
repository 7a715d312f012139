// A consultant's payout terms: read for editing with the kinds of work, and a new version saved.
#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/respond.hpp"
#include "modules/reports/handlers.hpp"
#include "modules/reports/payouts.hpp"

namespace sv::http {

namespace {

constexpr std::string_view NoDoctor = "That doctor could not be identified.";

struct PayoutRulePage {
  service::PayoutRule rule;
  std::vector<service::PayoutCategory> categories;
};
BOOST_DESCRIBE_STRUCT(PayoutRulePage, (), (rule, categories))

Handler payoutRuleHandler(const Deps& deps) {
  if (!deps.Payouts) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, NoDoctor);
    answer(res, deps.Logger,
           [&] { return PayoutRulePage{deps.Payouts->Rule(req.ctx, *id), service::payoutCategories()}; });
  };
}

Handler savePayoutRuleHandler(const Deps& deps) {
  if (!deps.Payouts) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, NoDoctor);
    service::PayoutRule body;
    if (!readBody(req, res, body, "Those terms could not be read.")) return;
    answer(res, deps.Logger,
           [&] { deps.Payouts->SaveRule(req.ctx, *id, mustSession(req)->staff.id, std::move(body)); });
  };
}

}  // namespace

void addPayoutHandlers(Registry& r) {
  r.emplace("payoutRuleHandler", payoutRuleHandler);
  r.emplace("savePayoutRuleHandler", savePayoutRuleHandler);
}

}  // namespace sv::http
