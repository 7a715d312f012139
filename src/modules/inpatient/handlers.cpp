// The stay check of the clinical routes of a stay.
#include "modules/inpatient/handlers.hpp"

#include "http/auth.hpp"
#include "http/deps.hpp"
#include "http/respond.hpp"
#include "modules/wards/admissions.hpp"

namespace sv::http {

std::optional<service::StayView> readableStay(Response& res, Request& req, const Deps& deps) {
  const auto id = pathID(req, "id");
  if (!id) {
    writeError(res, 400, "That stay could not be identified.");
    return std::nullopt;
  }
  std::optional<service::StayView> stay;
  try {
    stay = deps.Admissions->Stay(req.ctx, *id);
  } catch (const std::exception& e) {
    respond(res, e, deps.Logger);
    return std::nullopt;
  }
  if (!mayRead(deps, req, res, stay->patientId)) return std::nullopt;
  return stay;
}

}  // namespace sv::http
