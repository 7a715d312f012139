// Doctors' rounds and second opinions: the stay's rounds, and writing one with its orders.
#include <vector>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/deps.hpp"
#include "http/respond.hpp"
#include "modules/inpatient/handlers.hpp"
#include "modules/inpatient/rounds.hpp"

namespace sv::http {

namespace {

struct RoundsAnswer {
  std::vector<service::Round> rounds;
};
BOOST_DESCRIBE_STRUCT(RoundsAnswer, (), (rounds))

Handler roundsHandler(const Deps& deps) {
  // The test runs when the handler is made, so a build of Deps without rounds or admissions gets
  // notBuilt in place of the lambda.
  if (!deps.Rounds || !deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto stay = readableStay(res, req, deps);
    if (!stay) return;
    answer(res, deps.Logger, [&] {
      // The rounds are read before the access is logged, so a failed read is not entered as a
      // view. The entry is filed under the patient and names the stay by its number.
      RoundsAnswer out{deps.Rounds->List(req.ctx, stay->id)};
      logAccess(deps, req, stay->patientId, "view", "Rounds " + stay->number);
      return out;
    });
  };
}

Handler saveRoundHandler(const Deps& deps) {
  if (!deps.Rounds || !deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto stay = readableStay(res, req, deps);
    if (!stay) return;
    answerBody<service::NewRound>(req, res, deps.Logger, "That round could not be read.", [&](const auto& in) {
      // The author is the session's staff member, and Save's own result becomes the reply.
      return deps.Rounds->Save(req.ctx, stay->id, in, mustSession(req)->staff);
    });
  };
}

}  // namespace

void addRoundsHandlers(Registry& r) {
  r.emplace("roundsHandler", roundsHandler);
  r.emplace("saveRoundHandler", saveRoundHandler);
}

}  // namespace sv::http
