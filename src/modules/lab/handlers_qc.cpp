// Laboratory quality control: the controls with their targets, typed control runs, placing or
// discarding the runs the analysers could not put on a control, the day's QC screen and closing a
// rejection.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/lab/lab_qc.hpp"

namespace sv::http {

namespace {

// Serves the laboratory quality control routes by turning each request into one call on the LabQC
// service. Every constructor takes the shared Deps and returns a lambda, or notBuilt when there is
// no LabQC. A lambda reads the path id first where it uses one, then the body into a small struct,
// and makes its service call inside answer, which takes the result or the exception. Routes that
// expect a rule's refusal also hand respondQC to answer. The lambdas keep no state between
// requests, and addQCHandlers puts the constructors in the registry by name.
struct controlsAnswer {
  std::vector<service::QCControl> controls;
};
// Boost.Describe sees only the members listed here, so a member added to the struct must be added
// to this list as well.
BOOST_DESCRIBE_STRUCT(controlsAnswer, (), (controls))

struct enterRunBody {
  std::int64_t controlId = 0;
  // A map holds one number per key, so a run carries at most one value under each.
  std::map<std::string, double> values;
};
BOOST_DESCRIBE_STRUCT(enterRunBody, (), (controlId, values))

struct placeBody {
  std::int64_t controlId = 0;
};
BOOST_DESCRIBE_STRUCT(placeBody, (), (controlId))

struct qcTodayAnswer {
  std::vector<service::QCState> controls;
  std::vector<service::QCRun> unplaced;
  std::vector<service::QCRejection> rejections;
  std::int64_t needs = 0;
  std::vector<std::string> actions;
};
BOOST_DESCRIBE_STRUCT(qcTodayAnswer, (), (controls, unplaced, rejections, needs, actions))

struct closeBody {
  std::vector<std::string> actions;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(closeBody, (), (actions, note))

// The rules' refusals are the bench's everyday answers, not faults: 400 with their sentence and
// nothing logged. Everything else goes to respond.
void respondQC(Response& res, const std::exception& error, const Logger& log) {
  // A refusal kind missing from this list falls through to respond, so a new rule in the service
  // needs its kind added here. The text of the error goes to the client as it stands.
  for (const ErrorKind* kind : {&service::ErrControlForm, &service::ErrSampleNameTaken, &service::ErrNewLot,
                                &service::ErrLotLapsed, &service::ErrNoQCValue, &service::ErrSayWhatWasDone,
                                &service::ErrRerunFirst})
    if (is(error, *kind)) return writeError(res, 400, error.what());
  respond(res, error, log);
}

// GET /api/lab/qc/controls (the active controls of every analyser) and
// GET /api/lab/analysers/{id}/controls (every control of one analyser, retired ones too).
Handler qcControlsHandler(const Deps& deps) {
  // Tested once, when the handler is built, so the lambda can use LabQC without testing again. The
  // lambda copies deps because it outlives this call.
  if (!deps.LabQC) return notBuilt;
  return [deps](Request& req, Response& res) {
    std::int64_t analyser = 0;
    if (!req.param("id").empty()) {
      auto id = pathID(req, "id");
      // 0 would ask for every analyser's controls.
      if (!id || *id <= 0) return writeError(res, 400, "That analyser could not be identified.");
      analyser = *id;
    }
    // The last argument asks for retired controls too: analyser 7 gives Controls(ctx, 7, true),
    // and the route without an id gives Controls(ctx, 0, false).
    answer(res, deps.Logger, [&] { return controlsAnswer{deps.LabQC->Controls(req.ctx, analyser, analyser != 0)}; });
  };
}

Handler saveQCControlHandler(const Deps& deps) {
  if (!deps.LabQC) return notBuilt;
  return [deps](Request& req, Response& res) {
    service::QCControl body;
    // On false readBody has already written the answer, so nothing more may be written here.
    if (!readBody(req, res, body, "That control could not be read.")) return;
    answer(res, deps.Logger, [&] { return deps.LabQC->SaveControl(req.ctx, body, mustSession(req)->staff); },
           respondQC);
  };
}

Handler enterQCRunHandler(const Deps& deps) {
  if (!deps.LabQC) return notBuilt;
  return [deps](Request& req, Response& res) {
    enterRunBody body;
    if (!readBody(req, res, body, "That run could not be read.")) return;
    // The staff member comes from the session, not from the body, so a run is entered under
    // whoever is logged in.
    answer(
        res, deps.Logger,
        [&] { return deps.LabQC->Enter(req.ctx, body.controlId, body.values, mustSession(req)->staff); }, respondQC);
  };
}

Handler qcRunHandler(const Deps& deps) {
  if (!deps.LabQC) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That run could not be identified.");
    answer(res, deps.Logger, [&] { return deps.LabQC->Run(req.ctx, *id); });
  };
}

Handler placeQCRunHandler(const Deps& deps) {
  if (!deps.LabQC) return notBuilt;
  return [deps](Request& req, Response& res) {
    // The id is checked before the body is read, so a bad id is answered whatever the body holds.
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That could not be read.");
    placeBody body;
    if (!readBody(req, res, body, "That could not be read.")) return;
    answer(res, deps.Logger, [&] { return deps.LabQC->Place(req.ctx, *id, body.controlId); });
  };
}

Handler discardQCRunHandler(const Deps& deps) {
  if (!deps.LabQC) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That run could not be identified.");
    // The callback returns nothing, so no data from the service goes into the answer.
    answer(res, deps.Logger, [&] { deps.LabQC->Discard(req.ctx, *id); });
  };
}

// GET /api/lab/qc: the day's QC screen with the actions a rejection can be closed with.
Handler qcTodayHandler(const Deps& deps) {
  if (!deps.LabQC) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      auto today = deps.LabQC->Today(req.ctx);
      // The initialisers follow the member order of qcTodayAnswer. The lists are moved out of the
      // local result, while qcActions is shared between requests and must be copied.
      return qcTodayAnswer{std::move(today.controls), std::move(today.unplaced), std::move(today.rejections),
                           today.needs, service::qcActions};
    });
  };
}

Handler closeRejectionHandler(const Deps& deps) {
  if (!deps.LabQC) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That could not be read.");
    closeBody body;
    if (!readBody(req, res, body, "That could not be read.")) return;
    answer(
        res, deps.Logger,
        [&] { deps.LabQC->Close(req.ctx, *id, body.actions, body.note, mustSession(req)->staff); }, respondQC);
  };
}

}  // namespace

void addQCHandlers(Registry& r) {
  // Only the constructor is stored; its LabQC test runs later, when it is called with Deps.
  r.emplace("qcControlsHandler", qcControlsHandler);
  r.emplace("saveQCControlHandler", saveQCControlHandler);
  r.emplace("enterQCRunHandler", enterQCRunHandler);
  r.emplace("qcRunHandler", qcRunHandler);
  r.emplace("placeQCRunHandler", placeQCRunHandler);
  r.emplace("discardQCRunHandler", discardQCRunHandler);
  r.emplace("qcTodayHandler", qcTodayHandler);
  r.emplace("closeRejectionHandler", closeRejectionHandler);
}

}  // namespace sv::http
