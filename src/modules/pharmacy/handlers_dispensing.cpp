// The pharmacy counter and the wards' medicines: the prescription queue, the sales register, a
// dispense, the hand-over and collection of a held bill, and issue to and return from a stay.
#include <cstdint>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "modules/billing/handlers_approval.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/pharmacy/dispensing.hpp"
#include "domain/period.hpp"
#include "modules/records/reads.hpp"

namespace sv::http {

namespace {

// Turns web requests at the pharmacy counter and for the wards into calls on the Dispensary, and
// into a bill search for the sales list. Each constructor takes the dependencies, gives notBuilt
// when one it needs is absent, and otherwise returns a closure that reads the path id or body,
// calls the service and answers. Stock and billing rules stay in the service; what is refused here
// is an id or body that cannot be read. The small structs are the JSON shapes of answers and
// bodies, and the last function registers the constructors by name.
struct queueAnswer {
  std::vector<service::PrescriptionRow> queue;
};
// The description gives the JSON its keys, so a field must be listed here to be carried, and
// renaming it changes what the client sees.
BOOST_DESCRIBE_STRUCT(queueAnswer, (), (queue))

struct staysAnswer {
  std::vector<service::OpenStay> stays;
};
BOOST_DESCRIBE_STRUCT(staysAnswer, (), (stays))

struct issuedAnswer {
  std::vector<service::IssuedLine> lines;
};
BOOST_DESCRIBE_STRUCT(issuedAnswer, (), (lines))

struct collectBody {
  service::PaymentRequest payment;
};
BOOST_DESCRIBE_STRUCT(collectBody, (), (payment))

// The person approving a payment's discount is named inside the payment.
struct paymentApproval {
  // Named payment like the field in the dispense and collect bodies, so the same JSON object can
  // be decoded a second time for the approver's part alone.
  approverBody payment;
};
BOOST_DESCRIBE_STRUCT(paymentApproval, (), (payment))

struct issueBody {
  std::vector<service::DispenseLine> lines;
};
BOOST_DESCRIBE_STRUCT(issueBody, (), (lines))

struct returnBody {
  std::vector<service::ReturnLine> lines;
};
BOOST_DESCRIBE_STRUCT(returnBody, (), (lines))

constexpr std::int64_t kSalesPage = 50;

Handler prescriptionQueueHandler(const Deps& deps) {
  // Decided once, when the handler is constructed and not at each request, so the Dispensary has
  // to be in the dependencies by then.
  if (!deps.Dispensary) return notBuilt;
  // The dependencies are captured by copy, because the closure outlives the reference it was
  // constructed from.
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return queueAnswer{deps.Dispensary->PrescriptionQueue(req.ctx)}; });
  };
}

// The client controls only the search text. Period, till, status and page are fixed here, so the
// list is at most the first 50 paid pharmacy bills of the period. The period is worked out at each
// request, so it moves on with the clock.
Handler pharmacySalesHandler(const Deps& deps) {
  if (!deps.Reads) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      return deps.Reads->Bills(req.ctx,
                               service::BillQuery{
                                   .period = service::ResolveDashboardPeriod("30days", "", "", SystemClock().now()),
                                   .till = "pharmacy",
                                   .status = "paid",
                                   .search = req.query("q").value_or(""),
                                   .page = 1,
                                   .size = kSalesPage,
                               });
    });
  };
}

Handler dispenseHandler(const Deps& deps) {
  // Auth is needed besides the Dispensary because the handler may have to resolve who approved a
  // discount.
  if (!deps.Dispensary || !deps.Auth) return notBuilt;
  return [deps](Request& req, Response& res) {
    service::DispenseRequest in;
    paymentApproval who;
    try {
      decodeBody(req, in);
      // The body is read twice into two shapes: first the dispense itself, then the approver
      // inside its payment. If either fails, the request ends with 400 before the service is
      // called.
      decodeBody(req, who);
    } catch (const Error& e) {
      return writeError(res, 400, unreadableSentence(e, "That dispense could not be read."));
    }
    answer(res, deps.Logger, [&] {
      // An approver is resolved only when the bill is settled now. For a bill left unsettled this
      // step is skipped and the approver part of the body goes unused.
      if (in.settle) in.payment.approver = approverFor(deps, req, who.payment);
      return deps.Dispensary->Dispense(req.ctx, in, mustSession(req)->staff);
    });
  };
}

// Takes no body: the bill comes from the path and the staff member from the session.
Handler handOverHandler(const Deps& deps) {
  if (!deps.Dispensary) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That bill could not be identified.");
    answer(res, deps.Logger, [&] { deps.Dispensary->HandOver(req.ctx, *id, mustSession(req)->staff); });
  };
}

// Collects payment on a held bill and hands the goods over in one service call. The bill id is
// checked before the body is decoded, so a bad id is reported first.
Handler collectHeldHandler(const Deps& deps) {
  if (!deps.Dispensary || !deps.Auth) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That bill could not be identified.");
    collectBody in;
    paymentApproval who;
    try {
      decodeBody(req, in);
      decodeBody(req, who);
    } catch (const Error& e) {
      return writeError(res, 400, unreadableSentence(e, "That payment could not be read."));
    }
    answer(res, deps.Logger, [&] {
      // Unconditional, unlike in a dispense, because this request always carries a payment.
      in.payment.approver = approverFor(deps, req, who.payment);
      deps.Dispensary->CollectAndHandOver(req.ctx, *id, mustSession(req)->staff, in.payment);
    });
  };
}

Handler openStaysHandler(const Deps& deps) {
  if (!deps.Dispensary) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return staysAnswer{deps.Dispensary->OpenStays(req.ctx)}; });
  };
}

Handler stayIssuedHandler(const Deps& deps) {
  if (!deps.Dispensary) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That stay could not be identified.");
    answer(res, deps.Logger, [&] { return issuedAnswer{deps.Dispensary->StayIssued(req.ctx, *id)}; });
  };
}

// Passes the lines on as decoded. An empty list or a quantity below 1 is refused by IssueToStay,
// which also returns the bill that becomes the answer.
Handler issueToStayHandler(const Deps& deps) {
  if (!deps.Dispensary) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That stay could not be identified.");
    answerBody<issueBody>(req, res, deps.Logger, "That issue could not be read.", [&](const issueBody& in) {
      return deps.Dispensary->IssueToStay(req.ctx, *id, in.lines, mustSession(req)->staff);
    });
  };
}

Handler wardReturnHandler(const Deps& deps) {
  if (!deps.Dispensary) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That stay could not be identified.");
    // The callback returns no value, since ReturnFromWard either completes the whole return or
    // throws.
    answerBody<returnBody>(req, res, deps.Logger, "That return could not be read.", [&](const returnBody& in) {
      deps.Dispensary->ReturnFromWard(req.ctx, *id, in.lines, mustSession(req)->staff);
    });
  };
}

}  // namespace

// Registers the constructors themselves, not finished handlers, so they can run later, once the
// dependencies are filled. The text is the key a handler is found under, so it must stay in step
// with whatever looks it up.
void addDispensingHandlers(Registry& r) {
  r.emplace("prescriptionQueueHandler", prescriptionQueueHandler);
  r.emplace("pharmacySalesHandler", pharmacySalesHandler);
  r.emplace("dispenseHandler", dispenseHandler);
  r.emplace("handOverHandler", handOverHandler);
  r.emplace("collectHeldHandler", collectHeldHandler);
  r.emplace("openStaysHandler", openStaysHandler);
  r.emplace("stayIssuedHandler", stayIssuedHandler);
  r.emplace("issueToStayHandler", issueToStayHandler);
  r.emplace("wardReturnHandler", wardReturnHandler);
}

}  // namespace sv::http
