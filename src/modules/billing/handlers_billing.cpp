// Bills at the desk: raising a bill, adding lines to it and taking a line off, taking payment
// with its approvals, and the bills waiting at a till.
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

namespace sv::http {

namespace {

inline const ErrorKind ErrLineDiscount{"a discount is given when the bill is paid, with its reason and approval"};

// A till, an optional visit (0 when left out) and the opening lines of a bill.
struct createInvoiceBody {
  std::int64_t patientId = 0;
  std::int64_t visitId = 0;
  std::string till;
  std::vector<service::LineRequest> lines;
};
BOOST_DESCRIBE_STRUCT(createInvoiceBody, (), (patientId, visitId, till, lines))

struct linesBody {
  std::vector<service::LineRequest> lines;
};
BOOST_DESCRIBE_STRUCT(linesBody, (), (lines))

// A waiver is taken at the counter with its reason and approval, never on a line sent in.
const std::vector<service::LineRequest>& checked(const std::vector<service::LineRequest>& lines) {
  // One line with a discount above zero refuses the whole request. The check runs while the
  // arguments are built, so the billing service is not called at all.
  for (const auto& l : lines)
    if (l.discountPaise > Paise(0)) throw refuse(ErrLineDiscount, 400);
  // The same vector comes back by reference, so the call can wrap an argument in place. It must
  // not outlive the decoded body.
  return lines;
}

Handler createInvoiceHandler(const Deps& deps) {
  // Without the billing service the route gets the notBuilt handler. Otherwise the lambda keeps
  // its own copy of deps, since the reference ends with the constructor call.
  if (!deps.Billing) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<createInvoiceBody>(req, res, deps.Logger, "That bill could not be read.", [&](const auto& body) {
      std::optional<std::int64_t> visit;
      // An absent, zero or negative id becomes no visit. queueWork queues nothing for a bill
      // without one.
      if (body.visitId > 0) visit = body.visitId;
      return deps.Billing->CreateInvoice(req.ctx, body.patientId, visit, body.till, mustSession(req)->staff.id,
                                         checked(body.lines));
    });
  };
}

Handler addLinesHandler(const Deps& deps) {
  if (!deps.Billing) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That bill could not be identified.");
    answerBody<linesBody>(req, res, deps.Logger, "That could not be read.", [&](const auto& body) {
      return deps.Billing->AddLines(req.ctx, *id, checked(body.lines), mustSession(req)->staff.id);
    });
  };
}

Handler removeLineHandler(const Deps& deps) {
  if (!deps.Billing) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That bill could not be identified.");
    // Each path id has its own sentence, and the service is not called until both have been read.
    auto line = pathID(req, "lineId");
    if (!line) return writeError(res, 400, "That line could not be identified.");
    answer(res, deps.Logger, [&] { return deps.Billing->RemoveLine(req.ctx, *id, *line); });
  };
}


Handler markPaidHandler(const Deps& deps) {
  // Auth is needed as well as Billing, because approverFor calls it to check the second person's
  // secret.
  if (!deps.Billing || !deps.Auth) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That bill could not be identified.");
    service::PaymentRequest in;
    approverBody who;
    try {
      // The payment and the approver sit side by side in one body, which is decoded twice into two
      // structs. A failure in either answers 400 before any approval or payment starts.
      decodeBody(req, in);
      decodeBody(req, who);
    } catch (const Error& e) {
      return writeError(res, 400, unreadableSentence(e, "That payment could not be read."));
    }
    answer(res, deps.Logger, [&] {
      // Set after decoding, so the approver is the person just checked, or none. It comes before
      // MarkPaid, so a wrong PIN stops the request before the payment is tried.
      in.approver = approverFor(deps, req, who);
      return deps.Billing->MarkPaid(req.ctx, *id, mustSession(req)->staff, in);
    });
  };
}

}  // namespace

// The registry holds the constructors themselves. Their checks for missing services run when they
// are later called with deps.
void addBillingHandlers(Registry& r) {
  r.emplace("createInvoiceHandler", createInvoiceHandler);
  r.emplace("addLinesHandler", addLinesHandler);
  r.emplace("removeLineHandler", removeLineHandler);
  r.emplace("markPaidHandler", markPaidHandler);
}

}  // namespace sv::http
