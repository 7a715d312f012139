// The stay check of the clinical routes of a stay.
#include "modules/inpatient/handlers.hpp"

#include "http/auth.hpp"
#include "http/deps.hpp"
#include "http/respond.hpp"
#include "modules/wards/admissions.hpp"

namespace sv::http {

// Guards the routes under a stay in a fixed order: the path id is read, the stay is loaded, and
// only then is the patient's record checked, because the patient is known from the loaded stay
// alone. An empty result means the response is already written, so a caller returns at once.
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
  // Writes nothing here on a refusal, since mayRead is given res and answers for itself.
  if (!mayRead(deps, req, res, stay->patientId)) return std::nullopt;
  return stay;
}

std::optional<std::pair<service::StayView, std::int64_t>> readableStayRecord(Response& res, Request& req,
                                                                              const Deps& deps, std::string_view name,
                                                                              std::string_view unreadable) {
  auto stay = readableStay(res, req, deps);
  if (!stay) return std::nullopt;
  // Read after the stay check, so a member refused the stay is never told about this id.
  const auto id = pathID(req, name);
  if (!id) {
    writeError(res, 400, unreadable);
    return std::nullopt;
  }
  return std::pair{std::move(*stay), *id};
}

}  // namespace sv::http
