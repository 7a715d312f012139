// A stay's running account for the ward and the billing desk, the same account printed as the
// provisional interim bill, and the stay's final bill, read and printed.
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/staybilling/handlers.hpp"
#include "modules/staybilling/stay_account.hpp"
#include "modules/wards/admissions.hpp"

namespace sv::http {

namespace {

// Shared by the four routes below, which each refuse an unreadable id with it before calling the
// service.
constexpr std::string_view UnidentifiedStay = "That stay could not be identified.";

Handler stayAccountHandler(const Deps& deps) {
  if (!deps.StayAccounts) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, UnidentifiedStay);
    answer(res, deps.Logger, [&] { return deps.StayAccounts->Account(req.ctx, *id); });
  };
}

Handler interimBillHandler(const Deps& deps) {
  if (!deps.StayAccounts) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, UnidentifiedStay);
    answer(res, deps.Logger, [&] {
      // The bill is built first because the log entry needs its patient id. If building it throws,
      // no print is logged and no PDF is written.
      const auto bill = deps.StayAccounts->InterimBill(req.ctx, *id, queryNumber(req, "letterhead"));
      logAccess(deps, req, bill.patientId, "print", "Interim bill");
      writePDF(res, bill.doc);
    });
  };
}

Handler finalBillHandler(const Deps& deps) {
  if (!deps.StayAccounts) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, UnidentifiedStay);
    // Returns the figures as data; the printed form of the same bill has its own route below.
    answer(res, deps.Logger, [&] { return deps.StayAccounts->Final(req.ctx, *id); });
  };
}

Handler printFinalBillHandler(const Deps& deps) {
  if (!deps.StayAccounts) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, UnidentifiedStay);
    answer(res, deps.Logger, [&] {
      // FinalBillDoc refuses a cancelled stay by throwing, so such a request leaves no print entry
      // in the log. The letterhead is chosen by the query, not stored with the bill.
      const auto bill = deps.StayAccounts->FinalBillDoc(req.ctx, *id, queryNumber(req, "letterhead"));
      logAccess(deps, req, bill.patientId, "print", "Final bill");
      writePDF(res, bill.doc);
    });
  };
}

}  // namespace

// The interim and final bills are separate entries because they call different methods of the same
// service, so all four routes depend on StayAccounts being there.
void addStayAccountHandlers(Registry& r) {
  r.emplace("stayAccountHandler", stayAccountHandler);
  r.emplace("interimBillHandler", interimBillHandler);
  r.emplace("finalBillHandler", finalBillHandler);
  r.emplace("printFinalBillHandler", printFinalBillHandler);
}

}  // namespace sv::http
