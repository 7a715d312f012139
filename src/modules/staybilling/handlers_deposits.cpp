// Deposits: taking one, giving one back, a stay's and a bed request's deposits, and the UPI code
// the family scans to pay one.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/billing/billing.hpp"
#include "modules/billing/upi.hpp"
#include "modules/staybilling/deposits.hpp"
#include "modules/staybilling/handlers.hpp"
#include "upi/upi.hpp"

namespace sv::http {

namespace {

constexpr std::string_view UnidentifiedDeposit = "That deposit could not be identified.";

// Carries no amount because a deposit goes back whole; which deposit it is comes from the path.
struct giveBackBody {
  std::string reference;
};
BOOST_DESCRIBE_STRUCT(giveBackBody, (), (reference))

Handler takeDepositHandler(const Deps& deps) {
  if (!deps.Deposits) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<service::DepositInput>(req, res, deps.Logger, "That deposit could not be read.",
                                      [&](const service::DepositInput& in) {
                                        // One route serves both a stay and a bed request, because
                                        // the input has an id for each. Who took the money comes
                                        // from the session, as the input has no field for it.
                                        return deps.Deposits->TakeDeposit(req.ctx, in, mustSession(req)->staff);
                                      });
  };
}

Handler giveBackDepositHandler(const Deps& deps) {
  if (!deps.Deposits) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    // Refused before the body is read, so an unreadable id never reaches GiveBack.
    if (!id) return writeError(res, 400, UnidentifiedDeposit);
    answerBody<giveBackBody>(req, res, deps.Logger, "That could not be read.", [&](const giveBackBody& in) {
      return deps.Deposits->GiveBack(req.ctx, *id, in.reference, mustSession(req)->staff);
    });
  };
}

Handler stayDepositsHandler(const Deps& deps) {
  if (!deps.Deposits) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That stay could not be identified.");
    answer(res, deps.Logger, [&] { return deps.Deposits->StayDeposits(req.ctx, *id); });
  };
}

Handler requestDepositsHandler(const Deps& deps) {
  if (!deps.Deposits) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That request could not be identified.");
    answer(res, deps.Logger, [&] { return deps.Deposits->RequestDeposits(req.ctx, *id); });
  };
}

Handler depositUPIHandler(const Deps& deps) {
  // Depends on billing, not on the deposits service, because it only draws a code from the UPI
  // settings. Nothing is recorded here: the deposit itself is saved through takeDepositHandler.
  if (!deps.Billing) return notBuilt;
  return [deps](Request& req, Response& res) {
    // The amount is in paise, so 500000 asks for ₹5,000. A missing amount is read as empty text.
    const auto amount = readPositive(req.query("amount").value_or(""));
    if (!amount) return writeError(res, 400, "Say how much the deposit is.");
    answer(res, deps.Logger, [&] {
      const auto upi = deps.Billing->UPISettings(req.ctx);
      // Without a UPI id the code would name no one to pay. Throwing inside the answer callback
      // turns this into a 400 refusal before any image is written.
      if (upi.id.empty()) throw refuse(service::ErrNoUPIID, 400);
      // The "for" text ends up in the payment's note: "IP-12" gives "Deposit IP-12", and a missing
      // one leaves just the word "Deposit" and a space.
      writeSVG(res, upi::SVG(upi::Link(upi.id, upi.payee, Paise(*amount), "Deposit " + req.query("for").value_or(""))));
    });
  };
}

}  // namespace

void addDepositsHandlers(Registry& r) {
  r.emplace("takeDepositHandler", takeDepositHandler);
  r.emplace("giveBackDepositHandler", giveBackDepositHandler);
  r.emplace("stayDepositsHandler", stayDepositsHandler);
  r.emplace("requestDepositsHandler", requestDepositsHandler);
  r.emplace("depositUPIHandler", depositUPIHandler);
}

}  // namespace sv::http
