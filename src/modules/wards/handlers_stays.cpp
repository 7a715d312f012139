// Asking for a bed, cancelling the ask and admitting; the stay view and the documents printed
// from a stay. Every stay route checks that the reader may see the stay's patient.
#include <cstdint>
#include <optional>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/handlers.hpp"
#include "modules/wards/inpatient.hpp"

namespace sv::http {

namespace {

Handler requestBedHandler(const Deps& deps) {
  // The service pointer is tested once, when the factory runs. The returned handler keeps its own
  // copy of deps, so a pointer set in the original afterwards does not reach it.
  if (!deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    service::BedRequestInput in;
    if (!readBody(req, res, in, "That could not be read.")) return;
    const auto& session = *mustSession(req);
    // The route alone cannot decide this right: fromKind is known only once the body has been
    // read, so a planned ask is checked here. The other kinds pass by this test.
    if (in.fromKind == "planned" && !may(session, {"care.ward", "patients.register"}))
      return writeError(res, 403, notYourWork(deps, req));
    // An op ask that names no doctor goes under the person asking: staff id 7 sending doctorId 0
    // asks as doctor 7. A doctor already named is kept, and without care.patients the 0 goes on to
    // RequestBed as it came.
    if (in.fromKind == "op" && in.doctorId == 0 && may(session, {"care.patients"})) in.doctorId = session.staff.id;
    answer(res, deps.Logger, [&] { return deps.Admissions->RequestBed(req.ctx, in, session.staff); });
  };
}

Handler cancelBedRequestHandler(const Deps& deps) {
  if (!deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That request could not be identified.");
    answer(res, deps.Logger, [&] { deps.Admissions->CancelRequest(req.ctx, *id); });
  };
}

Handler admitHandler(const Deps& deps) {
  if (!deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<service::AdmitInput>(req, res, deps.Logger, "That admission could not be read.", [&](const auto& in) {
      auto stay = deps.Admissions->Admit(req.ctx, in, mustSession(req)->staff);
      // Logged after Admit because the patient and the stay's number come from its result; an
      // admission that throws leaves no access entry.
      logAccess(deps, req, stay.patientId, "view", "Admitted " + stay.number);
      return stay;
    });
  };
}

// The stay of the path when the reader may see its patient; otherwise answered.
std::optional<std::int64_t> readableStay(const Deps& deps, Request& req, Response& res) {
  auto id = pathID(req, "id");
  if (!id) {
    writeError(res, 400, "That stay could not be identified.");
    return std::nullopt;
  }
  std::int64_t patient = 0;
  try {
    // This lookup runs before the handlers reach answer, so its exceptions are turned into a
    // response here. Returning nullopt tells the caller to stop and write nothing more.
    patient = deps.Admissions->patientOf(req.ctx, *id);
  } catch (const std::exception& e) {
    respond(res, e, deps.Logger);
    return std::nullopt;
  }
  // The path names a stay but the right to read is held against a patient, which is why patientOf
  // has to come first.
  if (!mayRead(deps, req, res, patient)) return std::nullopt;
  return id;
}

Handler stayHandler(const Deps& deps) {
  if (!deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = readableStay(deps, req, res);
    if (!id) return;
    answer(res, deps.Logger, [&] {
      auto stay = deps.Admissions->Stay(req.ctx, *id);
      logAccess(deps, req, stay.patientId, "view", "Stay " + stay.number);
      return stay;
    });
  };
}

Handler admissionFormHandler(const Deps& deps) {
  if (!deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = readableStay(deps, req, res);
    if (!id) return;
    answer(res, deps.Logger, [&] {
      auto form = deps.Admissions->Form(req.ctx, *id, queryNumber(req, "letterhead"));
      // Opening the form can write: generalConsent makes the consent when the stay has none. With
      // no consent to give, the form goes out as Form built it; an exception here fails the whole
      // answer, before the print is logged.
      if (auto consent = deps.Admissions->neighbours().records->generalConsent(req.ctx, *id, mustSession(req)->staff))
        form.consent = std::move(*consent);
      logAccess(deps, req, form.stay.patientId, "print", "Admission form " + form.stay.number);
      return form;
    });
  };
}

Handler wristbandHandler(const Deps& deps) {
  if (!deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = readableStay(deps, req, res);
    if (!id) return;
    answer(res, deps.Logger, [&] {
      auto band = deps.Admissions->Wristband(req.ctx, *id);
      // The patient comes from the band because readableStay hands back only the stay's id.
      logAccess(deps, req, band.patientId, "print", "Wristband");
      writePDF(res, band.doc);
    });
  };
}

Handler againstAdviceHandler(const Deps& deps) {
  if (!deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = readableStay(deps, req, res);
    if (!id) return;
    answer(res, deps.Logger, [&] {
      // Drawn before the consent is touched, so a form that cannot be drawn does not leave a
      // consent marked as printed.
      auto form = deps.Admissions->AgainstAdviceForm(req.ctx, *id);
      // The form is what the family signs; a consent that could not be kept is only logged.
      try {
        // Until the inpatient records are assembled this call throws each time, and the form still
        // prints with a warning in the log.
        deps.Admissions->neighbours().records->ensureAgainstAdvice(req.ctx, *id, mustSession(req)->staff);
      } catch (const std::exception& e) {
        deps.Logger.warn("keeping the against-advice consent", {{"stay", std::to_string(*id)}, {"error", e.what()}});
      }
      logAccess(deps, req, form.patientId, "print", "Against medical advice form");
      writePDF(res, form.doc);
    });
  };
}

}  // namespace

void addStaysHandlers(Registry& r) {
  // What is registered is the factory, not a finished handler: it still needs Deps, and its test
  // for the service runs when it is called with them.
  r.emplace("requestBedHandler", requestBedHandler);
  r.emplace("cancelBedRequestHandler", cancelBedRequestHandler);
  r.emplace("admitHandler", admitHandler);
  r.emplace("stayHandler", stayHandler);
  r.emplace("admissionFormHandler", admissionFormHandler);
  r.emplace("wristbandHandler", wristbandHandler);
  r.emplace("againstAdviceHandler", againstAdviceHandler);
}

}  // namespace sv::http
