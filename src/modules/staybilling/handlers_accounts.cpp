// Company accounts: the list (for the accounts screen and for the desk settling on account),
// saving a company, its months, a month's statement, a receipt against it and its sent mark.
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/staybilling/accounts.hpp"
#include "modules/staybilling/handlers.hpp"

namespace sv::http {

namespace {

constexpr std::string_view Unidentified = "That account could not be identified.";
constexpr std::string_view UnreadablePayment = "That payment could not be read.";

struct payersAnswer {
  std::vector<service::Payer> payers;
};
// Code that reads the struct through Boost.Describe sees just the members listed here, so a new
// field must be added to this list as well.
BOOST_DESCRIBE_STRUCT(payersAnswer, (), (payers))

struct payerAnswer {
  service::Payer payer;
  std::vector<service::AccountStatement> statements;
};
BOOST_DESCRIBE_STRUCT(payerAnswer, (), (payer, statements))

Handler payersHandler(const Deps& deps) {
  // The check runs when the route is built, not on each request. The handler then keeps its own
  // copy of deps, so it does not depend on the caller's reference staying alive.
  if (!deps.Accounts) return notBuilt;
  return [deps](Request& req, Response& res) {
    // Passes true unless the query says exactly all=1; a missing value counts as not 1.
    answer(res, deps.Logger, [&] { return payersAnswer{deps.Accounts->Payers(req.ctx, req.query("all") != "1")}; });
  };
}

Handler savePayerHandler(const Deps& deps) {
  if (!deps.Accounts) return notBuilt;
  return [deps](Request& req, Response& res) {
    // No id is read from the path: the account in the body is all that SavePayer is given.
    answerBody<service::Payer>(req, res, deps.Logger, "That account could not be read.",
                               [&](const service::Payer& in) { return deps.Accounts->SavePayer(req.ctx, in); });
  };
}

Handler payerHandler(const Deps& deps) {
  if (!deps.Accounts) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, Unidentified);
    answer(res, deps.Logger, [&] {
      // The company is read first, so if that throws, its statements are not asked for.
      auto payer = deps.Accounts->Payer(req.ctx, *id);
      return payerAnswer{std::move(payer), deps.Accounts->Statements(req.ctx, *id)};
    });
  };
}

Handler accountStatementHandler(const Deps& deps) {
  if (!deps.Accounts) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, Unidentified);
    answer(res, deps.Logger, [&] {
      // The month goes on as the text found in the path and is not checked in this handler.
      return deps.Accounts->StatementDoc(req.ctx, *id, req.param("month"), queryNumber(req, "letterhead"));
    });
  };
}

Handler accountReceiptHandler(const Deps& deps) {
  if (!deps.Accounts) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    // An id that cannot be read and a body that cannot be read get the same message, since both
    // mean the payment was not understood.
    if (!id) return writeError(res, 400, UnreadablePayment);
    answerBody<service::AccountReceipt>(req, res, deps.Logger, UnreadablePayment,
                                        [&](const service::AccountReceipt& in) {
                                          // The company and month come from the path and the staff
                                          // member from the session, so the body does not decide
                                          // whose account is credited or who is named as recording
                                          // it.
                                          return deps.Accounts->RecordReceipt(req.ctx, *id, req.param("month"),
                                                                              mustSession(req)->staff.id, in);
                                        });
  };
}

Handler accountSentHandler(const Deps& deps) {
  if (!deps.Accounts) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, Unidentified);
    // The lambda returns nothing, so answer gets no value to send back, unlike on the other routes
    // here.
    answer(res, deps.Logger,
           [&] { deps.Accounts->MarkSent(req.ctx, *id, req.param("month"), mustSession(req)->staff.id); });
  };
}

}  // namespace

// Stores the constructors without calling them. The checks for a missing service run later, once a
// constructor is called with its Deps.
void addAccountsHandlers(Registry& r) {
  r.emplace("payersHandler", payersHandler);
  r.emplace("savePayerHandler", savePayerHandler);
  r.emplace("payerHandler", payerHandler);
  r.emplace("accountStatementHandler", accountStatementHandler);
  r.emplace("accountReceiptHandler", accountReceiptHandler);
  r.emplace("accountSentHandler", accountSentHandler);
}

}  // namespace sv::http
