// Settling a stay at the billing desk, with the second person who approves a discount or the
// company's account on the spot.
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/billing/billing.hpp"
#include "modules/billing/handlers_approval.hpp"
#include "modules/staybilling/handlers.hpp"
#include "modules/staybilling/settle.hpp"

namespace sv::http {

namespace {

Handler settleHandler(const Deps& deps) {
  if (!deps.Settlements || !deps.Auth) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That stay could not be identified.");
    constexpr std::string_view unreadable = "That settlement could not be read.";
    service::SettleRequest in;
    approverBody who;
    if (!readBody(req, res, in, unreadable) || !readBody(req, res, who, unreadable)) return;
    answer(res, deps.Logger, [&] {
      const auto& me = mustSession(req)->staff;
      const auto approver = approverFor(deps, req, who);
      if (in.onAccount) service::mayAccount(me, approver);
      in.approver = service::discountApprover(approver);
      return deps.Settlements->Settle(req.ctx, *id, in, me);
    });
  };
}

}  // namespace

void addSettleHandlers(Registry& r) { r.emplace("settleHandler", settleHandler); }

}  // namespace sv::http
