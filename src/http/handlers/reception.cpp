// The reception desk: registering a patient with today's visit, and finding a caller by phone.
#include <optional>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "core/error.hpp"
#include "http/auth.hpp"
#include "http/handlers/handlers.hpp"
#include "http/respond.hpp"
#include "service/reception.hpp"

namespace sv::http {

namespace {

// null when nobody has the phone: a new caller is no error.
struct patientAnswer {
  std::optional<Patient> patient;
};
BOOST_DESCRIBE_STRUCT(patientAnswer, (), (patient))

Handler registerHandler(const Deps& deps) {
  if (!deps.Reception) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<service::RegisterRequest>(req, res, deps.Logger, "That form could not be read.", [&](const auto& body) {
      return deps.Reception->Register(req.ctx, mustSession(req)->staff.id, body);
    });
  };
}

Handler patientByPhoneHandler(const Deps& deps) {
  if (!deps.Reception) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      patientAnswer out;
      try {
        out.patient = deps.Reception->FindByPhone(req.ctx, req.query("phone").value_or(""));
      } catch (const Error& e) {
        if (!is(e, ErrNotFound)) throw;
      }
      return out;
    });
  };
}

}  // namespace

void addReceptionHandlers(Registry& r) {
  r.emplace("registerHandler", registerHandler);
  r.emplace("patientByPhoneHandler", patientByPhoneHandler);
}

}  // namespace sv::http
