// The reception desk: registering a patient with today's visit, finding a caller by phone,
// issuing the visit's token, and a till's shift.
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

struct tokenAnswer {
  std::string token;
};
BOOST_DESCRIBE_STRUCT(tokenAnswer, (), (token))

Handler issueTokenHandler(const Deps& deps) {
  if (!deps.Reception) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That visit could not be identified.");
    answer(res, deps.Logger, [&] { return tokenAnswer{deps.Reception->IssueToken(req.ctx, *id)}; });
  };
}

// Each till reads back only its own day: the pharmacy's key for the pharmacy, else the desk's.
Handler shiftHandler(const Deps& deps) {
  if (!deps.Reception) return notBuilt;
  return [deps](Request& req, Response& res) {
    const bool pharmacy = req.query("till").value_or("") == "pharmacy";
    if (!may(*mustSession(req), {std::string_view(pharmacy ? "money.pharmacy" : "money.reception")}))
      return writeError(res, 403, notYourWork(deps, req));
    answer(res, deps.Logger, [&] {
      return deps.Reception->Shift(req.ctx, mustSession(req)->staff.id, pharmacy ? "pharmacy" : "reception");
    });
  };
}

}  // namespace

void addReceptionHandlers(Registry& r) {
  r.emplace("issueTokenHandler", issueTokenHandler);
  r.emplace("registerHandler", registerHandler);
  r.emplace("patientByPhoneHandler", patientByPhoneHandler);
  r.emplace("shiftHandler", shiftHandler);
}

}  // namespace sv::http
