// The actions on a stay, its discharge and cancellation, and the housekeeping of beds. Every
// stay action has one shape: the stay of the path, the action's body, the signed-in person, and
// the fresh stay view as the answer.
#include <cstdint>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/handlers.hpp"
#include "modules/wards/stay_charges.hpp"

namespace sv::http {

namespace {

using service::Admissions;

// Act is called with the service, the request's context, the stay's id, the parsed body and the
// signed-in staff member, and what it returns becomes the answer. A new stay action needs only a
// body type and such a function.
template <typename Body, typename Act>
Handler stayAction(const Deps& deps, Act act) {
  // Tested once, when the route is built, so the handler below can use the pointer without asking
  // again.
  if (!deps.Admissions) return notBuilt;
  // deps and act are copied into the handler, because it runs long after this function has
  // returned and references to them would dangle.
  return [deps, act](Request& req, Response& res) {
    auto id = pathID(req, "id");
    // Without a usable id the request ends here, before the body is read or the service called.
    if (!id) return writeError(res, 400, "That stay could not be identified.");
    answerBody<Body>(req, res, deps.Logger, Unreadable, [&](const Body& in) {
      return act(*deps.Admissions, req.ctx, *id, in, mustSession(req)->staff);
    });
  };
}

Handler moveBedHandler(const Deps& deps) {
  // The body carries the new bed, the time of the move and the reason, handed on as they came; any
  // check on them is left to the service.
  return stayAction<service::MoveInput>(deps, [](const Admissions& a, const Ctx& ctx, std::int64_t id,
                                                 const service::MoveInput& in, const Staff& by) {
    return a.MoveBed(ctx, id, in.bedId, in.at, in.why, by);
  });
}

Handler changeConsultantHandler(const Deps& deps) {
  // Shares its body type with alsoSeenByHandler, so a field added for one is accepted by the
  // other.
  return stayAction<service::DoctorInput>(deps, [](const Admissions& a, const Ctx& ctx, std::int64_t id,
                                                   const service::DoctorInput& in, const Staff& by) {
    return a.ChangeConsultant(ctx, id, in.doctorId, in.note, by);
  });
}

Handler alsoSeenByHandler(const Deps& deps) {
  // Takes the same doctor and note as a change of consultant; only the service method called tells
  // the two apart.
  return stayAction<service::DoctorInput>(deps, [](const Admissions& a, const Ctx& ctx, std::int64_t id,
                                                   const service::DoctorInput& in, const Staff& by) {
    return a.AlsoSeenBy(ctx, id, in.doctorId, in.note, by);
  });
}

Handler fitToGoHandler(const Deps& deps) {
  // The note is the only thing read from the body; who said so comes from the session.
  return stayAction<service::NoteInput>(deps, [](const Admissions& a, const Ctx& ctx, std::int64_t id,
                                                 const service::NoteInput& in, const Staff& by) {
    return a.FitToGo(ctx, id, in.note, by);
  });
}

Handler policeToldHandler(const Deps& deps) {
  // Nothing is taken from the body: the stay in the path and the signed-in person are all the
  // service gets.
  return stayAction<service::NoInput>(
      deps, [](const Admissions& a, const Ctx& ctx, std::int64_t id, const service::NoInput&, const Staff& by) {
        return a.PoliceTold(ctx, id, by);
      });
}

Handler dischargeHandler(const Deps& deps) {
  // The body goes to the service whole, so a new discharge field needs no change here.
  return stayAction<service::DischargeInput>(deps, [](const Admissions& a, const Ctx& ctx, std::int64_t id,
                                                      const service::DischargeInput& in, const Staff& by) {
    return a.Discharge(ctx, id, in, by);
  });
}

Handler cancelAdmissionHandler(const Deps& deps) {
  // Uses the same note body as fitToGoHandler, here passed to the cancellation.
  return stayAction<service::NoteInput>(deps, [](const Admissions& a, const Ctx& ctx, std::int64_t id,
                                                 const service::NoteInput& in, const Staff& by) {
    return a.Cancel(ctx, id, in.note, by);
  });
}

Handler doctorVisitHandler(const Deps& deps) {
  // The doctor who visited comes from the body, and the person recording it from the session; the
  // two may differ.
  return stayAction<service::VisitInput>(deps, [](const Admissions& a, const Ctx& ctx, std::int64_t id,
                                                  const service::VisitInput& in, const Staff& by) {
    return a.AddVisit(ctx, id, in.doctorId, by);
  });
}

Handler wardChargesHandler(const Deps& deps) {
  // All the lines go to the service in one call, not one call for each.
  return stayAction<service::ChargesInput>(deps, [](const Admissions& a, const Ctx& ctx, std::int64_t id,
                                                    const service::ChargesInput& in, const Staff& by) {
    return a.AddCharges(ctx, id, in.lines, by);
  });
}

Handler stayPackageHandler(const Deps& deps) {
  // Admit puts a package on the bill through chargePackage; this route goes through SetPackage on
  // a stay already open.
  return stayAction<service::PackageInput>(deps, [](const Admissions& a, const Ctx& ctx, std::int64_t id,
                                                    const service::PackageInput& in, const Staff& by) {
    return a.SetPackage(ctx, id, in.packageId, by);
  });
}

Handler stayEstimateHandler(const Deps& deps) {
  // The amount is passed on in paise, with its note.
  return stayAction<service::EstimateInput>(deps, [](const Admissions& a, const Ctx& ctx, std::int64_t id,
                                                     const service::EstimateInput& in, const Staff& by) {
    return a.SetEstimate(ctx, id, in.estimatePaise, in.note, by);
  });
}

// A housekeeping step on the bed of the path; {"ok": true} when done.
Handler bedStep(const Deps& deps, void (Admissions::*step)(const Ctx&, std::int64_t, const Staff&) const) {
  // The member pointer's type fixes the shape of a step: const, taking a bed id and the staff
  // member. A method with other arguments needs its own handler.
  if (!deps.Admissions) return notBuilt;
  return [deps, step](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That bed could not be identified.");
    // The brackets around ->* are needed, since a call binds tighter than it does. The step
    // returns nothing, so a refusal reaches the caller only as an exception.
    answer(res, deps.Logger, [&] { (deps.Admissions->*step)(req.ctx, *id, mustSession(req)->staff); });
  };
}

Handler housekeepingHandler(const Deps& deps) {
  if (!deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    // Covers the whole house, so there is no id in the path to check.
    answer(res, deps.Logger, [&] { return deps.Admissions->Housekeeping(req.ctx); });
  };
}

}  // namespace

// The names are plain strings, so the compiler will not notice one that is misspelt or no longer
// matches its route.
void addActionsHandlers(Registry& r) {
  r.emplace("moveBedHandler", moveBedHandler);
  r.emplace("changeConsultantHandler", changeConsultantHandler);
  r.emplace("alsoSeenByHandler", alsoSeenByHandler);
  r.emplace("fitToGoHandler", fitToGoHandler);
  r.emplace("policeToldHandler", policeToldHandler);
  r.emplace("dischargeHandler", dischargeHandler);
  r.emplace("cancelAdmissionHandler", cancelAdmissionHandler);
  r.emplace("doctorVisitHandler", doctorVisitHandler);
  r.emplace("wardChargesHandler", wardChargesHandler);
  r.emplace("stayPackageHandler", stayPackageHandler);
  r.emplace("stayEstimateHandler", stayEstimateHandler);
  // Wrapped in a lambda because bedStep also needs to be told which step to run, while an entry
  // here is called with the deps alone.
  r.emplace("startCleaningHandler", [](const Deps& d) { return bedStep(d, &Admissions::StartCleaning); });
  r.emplace("markCleanHandler", [](const Deps& d) { return bedStep(d, &Admissions::MarkClean); });
  r.emplace("housekeepingHandler", housekeepingHandler);
}

}  // namespace sv::http
