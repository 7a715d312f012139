#include "modules/billing/handlers_approval.hpp"

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "modules/billing/billing.hpp"

namespace sv::http {

namespace {

// Settling on a company's account takes someone who may, here or approving with their PIN.
void mayAccount(const Staff& me, const std::optional<Staff>& approver) {
  if (service::holds(me, "money.account")) return;
  if (!approver)
    throw refuse(
        "Your roles do not settle bills on a company account. Someone who can approves it here, with their own PIN.",
        403);
  if (!service::holds(*approver, "money.account"))
    throw refuse("That person's roles do not settle bills on a company account.", 403);
}

// An approver counts for discounts only when they may both give and approve one.
std::optional<Staff> discountApprover(const std::optional<Staff>& approver) {
  if (approver && service::holds(*approver, "money.discount") && service::holds(*approver, "money.approve"))
    return approver;
  return std::nullopt;
}

}  // namespace

std::optional<Staff> approverFor(const Deps& deps, Request& req, const approverBody& body) {
  const auto& me = mustSession(req)->staff;
  if (body.approverId == 0 || body.approverId == me.id) return std::nullopt;
  try {
    return deps.Auth->Approve(req.ctx, body.approverId, body.approverSecret,
                              req.headers.get("User-Agent").value_or(""), clientIP(deps, req));
  } catch (const Error& e) {
    if (is(e, auth::ErrLockedOut)) throw refuse(e.what(), 429);
    if (isRefusal(e)) throw refuse("That PIN or password is not right for the person approving.", 403);
    throw;
  }
}

void approvePayment(const Deps& deps, Request& req, const approverBody& who, service::PaymentRequest& in) {
  auto approver = approverFor(deps, req, who);
  if (in.mode == "account") mayAccount(mustSession(req)->staff, approver);
  in.approver = discountApprover(approver);
}

}  // namespace sv::http
