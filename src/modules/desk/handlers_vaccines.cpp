// A child's immunisation card: reading it, recording a dose, and correcting the date of birth the
// card is worked out from. Each asks first whether the signed-in person may read the patient.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/desk/reception.hpp"
#include "modules/desk/vaccines.hpp"

namespace sv::http {

namespace {

struct dateOfBirthBody {
  std::string dateOfBirth;
};
BOOST_DESCRIBE_STRUCT(dateOfBirthBody, (), (dateOfBirth))

// The patient of the path when the signed-in person may read them; else the answer is written.
std::optional<std::int64_t> readablePatient(const Deps& deps, const Request& req, Response& res) {
  auto id = pathID(req, "id");
  if (!id) {
    writeError(res, 400, "That patient could not be identified.");
    return std::nullopt;
  }
  if (!mayRead(deps, req, res, *id)) return std::nullopt;
  return id;
}

Handler vaccineCardHandler(const Deps& deps) {
  if (!deps.Vaccinations) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto patient = readablePatient(deps, req, res);
    if (!patient) return;
    answer(res, deps.Logger, [&] {
      auto card = deps.Vaccinations->Card(req.ctx, *patient);
      logAccess(deps, req, *patient, "view", "Immunisation card");
      return card;
    });
  };
}

Handler recordDoseHandler(const Deps& deps) {
  if (!deps.Vaccinations) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto patient = readablePatient(deps, req, res);
    if (!patient) return;
    answerBody<service::RecordDose>(req, res, deps.Logger, "That dose could not be read.", [&](const auto& dose) {
      deps.Vaccinations->Record(req.ctx, *patient, mustSession(req)->staff.id, dose);
    });
  };
}

Handler dateOfBirthHandler(const Deps& deps) {
  if (!deps.Reception) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto patient = readablePatient(deps, req, res);
    if (!patient) return;
    answerBody<dateOfBirthBody>(req, res, deps.Logger, "That date could not be read.", [&](const auto& body) {
      deps.Reception->SetDateOfBirth(req.ctx, *patient, body.dateOfBirth);
    });
  };
}

}  // namespace

void addVaccinesHandlers(Registry& r) {
  r.emplace("vaccineCardHandler", vaccineCardHandler);
  r.emplace("recordDoseHandler", recordDoseHandler);
  r.emplace("dateOfBirthHandler", dateOfBirthHandler);
}

}  // namespace sv::http
