// The billing desk's inpatient list, and a stay's running total sent to the family.
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/desk/handlers_messages.hpp"
#include "modules/staybilling/handlers.hpp"
#include "modules/staybilling/inpatients.hpp"

namespace sv::http {

namespace {

Handler inpatientsHandler(const Deps& deps) {
  // Tested once, when the route is built; the returned handler then uses the pointer without
  // testing it again.
  if (!deps.InpatientDesk) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.InpatientDesk->Inpatients(req.ctx); });
  };
}

Handler stayTotalHandler(const Deps& deps) {
  // Both services are needed, since the handler dereferences Messages to pass it on by reference.
  if (!deps.InpatientDesk || !deps.Messages) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That stay could not be identified.");
    // The last argument replaces the usual way of writing the result with the one the desk's
    // message routes provide.
    answer(
        res, deps.Logger, [&] { return deps.InpatientDesk->SendStayTotal(req.ctx, *id, *deps.Messages); },
        respondMessage);
  };
}

}  // namespace

void addInpatientsHandlers(Registry& r) {
  r.emplace("inpatientsHandler", inpatientsHandler);
  r.emplace("stayTotalHandler", stayTotalHandler);
}

}  // namespace sv::http
