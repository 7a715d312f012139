// Refunds at the counter: the plan of a paid bill, giving money back with an approver, the list
// of approvers, and the credit note as a PDF. Money goes back only at the till that took it.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "modules/billing/handlers_approval.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/billing/billing.hpp"
#include "modules/billing/printing.hpp"

namespace sv::http {

namespace {

// The plan and the possible approvers travel together, so the counter can show both from one
// request.
struct planAnswer {
  service::RefundPlan plan;
  std::vector<service::Approver> approvers;
};
BOOST_DESCRIBE_STRUCT(planAnswer, (), (plan, approvers))

struct approversAnswer {
  std::vector<service::Approver> approvers;
};
BOOST_DESCRIBE_STRUCT(approversAnswer, (), (approvers))

// The drawer the money comes out of is the till's: a pharmacy bill needs the pharmacy's key.
void ownsTill(const Request& req, std::string_view till) {
  // The permission asked for depends on the till, so callers must first read the bill's plan or
  // the credit note, and then call this before they return or change anything.
  if (!may(*mustSession(req), {tillPermission(till)}))
    throw refuse("a refund is given at the counter that took the money", 403);
}

Handler refundPlanHandler(const Deps& deps) {
  if (!deps.Billing) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That bill could not be identified.");
    answer(res, deps.Logger, [&] {
      auto plan = deps.Billing->RefundPlan(req.ctx, *id);
      // Checked while plan still holds its till: the next line moves the plan into the answer.
      ownsTill(req, plan.till);
      return planAnswer{std::move(plan), deps.Billing->Approvers(req.ctx)};
    });
  };
}

Handler refundHandler(const Deps& deps) {
  // Auth is required because the approval callback ends in approverFor, which uses it.
  if (!deps.Billing || !deps.Auth) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That bill could not be identified.");
    service::RefundRequest in;
    approverBody who;
    try {
      // Both structs are read from the same body: the refund's own fields, then the approver's id
      // and secret.
      decodeBody(req, in);
      decodeBody(req, who);
    } catch (const Error& e) {
      return writeError(res, 400, unreadableSentence(e, "That refund could not be read."));
    }
    answer(res, deps.Logger, [&] {
      // Read here for the till, which must be checked before any money moves, and for the patient
      // the access log needs.
      const auto plan = deps.Billing->RefundPlan(req.ctx, *id);
      ownsTill(req, plan.till);
      // The secret is not checked until Refund calls the callback. The callback holds references
      // to this request's locals, so it must not be kept after Refund returns. Its value() relies
      // on the named approver being someone other than the signed-in person, since approverFor
      // gives none otherwise.
      const service::RefundApproval approval{who.approverId, [&] { return approverFor(deps, req, who).value(); }};
      auto note = deps.Billing->Refund(req.ctx, *id, mustSession(req)->staff, approval, in);
      // Logged after Refund returns, so a refused or failed refund leaves no entry here.
      logAccess(deps, req, plan.patientId, "print", "Refund " + note.number);
      return note;
    });
  };
}

Handler approversHandler(const Deps& deps) {
  if (!deps.Billing) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return approversAnswer{deps.Billing->Approvers(req.ctx)}; });
  };
}

Handler printCreditNoteHandler(const Deps& deps) {
  if (!deps.Billing || !deps.Printing) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That credit note could not be identified.");
    answer(res, deps.Logger, [&] {
      // The note supplies the till for the permission check, which runs before the document is
      // made, and the bill id used for the log.
      const auto note = deps.Billing->RefundByID(req.ctx, *id);
      ownsTill(req, note.till);
      // Exactly "a4" picks A4; a missing or different value falls back to the 80mm roll.
      const std::string paper = req.query("paper").value_or("") == "a4" ? "a4" : "80mm";
      auto doc = deps.Printing->CreditNote(req.ctx, *id, paper);
      // The note is read for its bill and the bill for its patient. The entry is made once the
      // document exists and before it is sent.
      logAccess(deps, req, deps.Billing->Get(req.ctx, note.invoiceId).patientId, "print", "Credit note " + paper);
      writePDF(res, doc);
    });
  };
}

}  // namespace

void addRefundsHandlers(Registry& r) {
  r.emplace("refundPlanHandler", refundPlanHandler);
  r.emplace("refundHandler", refundHandler);
  r.emplace("approversHandler", approversHandler);
  r.emplace("printCreditNoteHandler", printCreditNoteHandler);
}

}  // namespace sv::http
