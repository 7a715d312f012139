/*
 * Turns an approver named in a request body into a checked staff record through the auth service,
 * and maps failed checks to HTTP refusals.
 */
#include "modules/billing/handlers_approval.hpp"

#include "auth/auth.hpp"
#include "http/auth.hpp"

namespace sv::http {

std::optional<Staff> approverFor(const Deps& deps, Request& req, const approverBody& body) {
  const auto& me = mustSession(req)->staff;
  // Id 0 is the body's default, so naming nobody and naming oneself both mean no second approver,
  // and the secret is not checked.
  if (body.approverId == 0 || body.approverId == me.id) return std::nullopt;
  try {
    return deps.Auth->Approve(req.ctx, body.approverId, body.approverSecret,
                              req.headers.get("User-Agent").value_or(""), clientIP(deps, req));
  } catch (const Error& e) {
    // Tested before the general refusal, so a lock-out keeps its own sentence and status.
    if (is(e, auth::ErrLockedOut)) throw refuse(e.what(), 429);
    if (isRefusal(e)) throw refuse("That PIN or password is not right for the person approving.", 403);
    // A failure that is not a refusal passes on unchanged, rather than being reported as a wrong
    // PIN.
    throw;
  }
}

}  // namespace sv::http
