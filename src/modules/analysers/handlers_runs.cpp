// The verification of analyser runs: the lists, a correction, matching by hand, sending a run back,
// verifying it, and a pathologist's release of a test held by quality control.
#include <cstdint>
#include <string>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/analysers/analysers.hpp"
#include "modules/analysers/handlers.hpp"

namespace sv::http {

namespace {

// The corrected value travels as text and is passed to EditValue as it came.
struct editBody {
  std::string value;
};
BOOST_DESCRIBE_STRUCT(editBody, (), (value))

struct verifyBody {
  std::string remarks;
  std::string told;
};
BOOST_DESCRIBE_STRUCT(verifyBody, (), (remarks, told))

struct matchBody {
  std::string sample;
};
BOOST_DESCRIBE_STRUCT(matchBody, (), (sample))

struct releaseBody {
  std::string code;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(releaseBody, (), (code, reason))

Handler runsHandler(const Deps& deps) {
  if (!deps.Analysers) return notBuilt;
  return [deps](Request& req, Response& res) { answer(res, deps.Logger, [&] { return deps.Analysers->Runs(req.ctx); }); };
}

// The run and the value within it are both named in the path. If either cannot be read the answer
// is 400, before the body is looked at.
Handler editRunValueHandler(const Deps& deps) {
  if (!deps.Analysers) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    const auto vid = pathID(req, "vid");
    if (!id || !vid) return writeError(res, 400, Unreadable);
    answerBody<editBody>(req, res, deps.Logger, Unreadable,
                         [&](editBody& b) { return deps.Analysers->EditValue(req.ctx, *id, *vid, b.value); });
  };
}

// Verify is called with nothing to return, so this handler reads the body itself and then answers
// without data, where the others here with a body use answerBody.
Handler verifyRunHandler(const Deps& deps) {
  if (!deps.Analysers) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, Unreadable);
    verifyBody body;
    // A failed read is expected to have written its own error to res, so the handler just leaves.
    // Writing again would put two answers on one request.
    if (!readBody(req, res, body, Unreadable)) return;
    // The verifier is the signed-in member of staff from the session. The body has no field for
    // it, so a request cannot name someone else.
    answer(res, deps.Logger,
           [&] { deps.Analysers->Verify(req.ctx, *id, body.remarks, body.told, mustSession(req)->staff); });
  };
}

// Takes no body: the run's id in the path is all that Rerun needs.
Handler rerunHandler(const Deps& deps) {
  if (!deps.Analysers) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That run could not be identified.");
    answer(res, deps.Logger, [&] { deps.Analysers->Rerun(req.ctx, *id); });
  };
}

// The sample number is handed on as typed, with no trimming or check here, and the matched run is
// the answer.
Handler matchRunHandler(const Deps& deps) {
  if (!deps.Analysers) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, Unreadable);
    answerBody<matchBody>(req, res, deps.Logger, Unreadable,
                          [&](matchBody& b) { return deps.Analysers->Match(req.ctx, *id, b.sample); });
  };
}

// The code and the reason come from the body, the person releasing from the session, as with
// verifying. No permission is looked at in this function.
Handler releaseHeldHandler(const Deps& deps) {
  if (!deps.Analysers) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, Unreadable);
    answerBody<releaseBody>(req, res, deps.Logger, Unreadable, [&](releaseBody& b) {
      return deps.Analysers->ReleaseHeld(req.ctx, *id, b.code, b.reason, mustSession(req)->staff);
    });
  };
}

}  // namespace

// Adding a handler takes two steps, the function above and its entry here. Without the entry the
// function is not reachable through the registry.
void addRunsHandlers(Registry& r) {
  r.emplace("runsHandler", runsHandler);
  r.emplace("editRunValueHandler", editRunValueHandler);
  r.emplace("verifyRunHandler", verifyRunHandler);
  r.emplace("rerunHandler", rerunHandler);
  r.emplace("matchRunHandler", matchRunHandler);
  r.emplace("releaseHeldHandler", releaseHeldHandler);
}

}  // namespace sv::http
