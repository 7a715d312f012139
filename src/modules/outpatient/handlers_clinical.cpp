// The doctor's desk and the day's queue screens: calling a patient in, saving the consultation,
// closing the visit; the work queues and starting a piece of work; the nurse's vitals.
#include <optional>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/outpatient/clinical.hpp"
#include "modules/desk/reception.hpp"

namespace sv::http {

namespace {

// Serves the queue screens and the actions on a visit by handing requests to the Reception and
// Clinical services. Actions on a visit go through onVisit, which settles the path's id and the
// right to read the patient before the action's own callback runs; starting an order makes the
// same kind of check on the order. The lists name no patient in the path and go straight to their
// service. Lists are wrapped in small structs so that each answer is an object with a named field,
// and the acting staff member is taken from the session.
struct queueAnswer {
  std::vector<service::QueueRow> queue;
};
BOOST_DESCRIBE_STRUCT(queueAnswer, (), (queue))

struct deskAnswer {
  std::vector<service::QueueRow> queue;
  std::vector<service::ResultSummary> results;
  std::vector<service::QueueItem> sent;
  std::vector<service::QueueRow> awaitingVitals;
};
BOOST_DESCRIBE_STRUCT(deskAnswer, (), (queue, results, sent, awaitingVitals))

struct invoiceAnswer {
  // Without a value when saving the consultation gives back no invoice.
  std::optional<Invoice> invoice;
};
BOOST_DESCRIBE_STRUCT(invoiceAnswer, (), (invoice))

// A doctor sees their own queue; the desk and whoever reads the clinic's figures see everyone's.
bool ownQueue(const auth::Session& s) {
  // Someone with care.patients alone gets true. Adding patients.register gives false, and so does
  // lacking care.patients, so the answer means "limit to this doctor", not "is a doctor".
  return may(s, {"care.patients"}) && !may(s, {"patients.register", "clinic.analytics:all"});
}

// Both of the day's queue routes are made here and differ only in whether closed visits are
// included.
Handler todayQueue(const Deps& deps, bool includeClosed) {
  if (!deps.Reception) return notBuilt;
  return [deps, includeClosed](Request& req, Response& res) {
    const auto* s = mustSession(req);
    answer(res, deps.Logger, [&] {
      // Staff id 0 stands for no particular doctor, so a person whose queue is not limited gets
      // everyone's.
      return queueAnswer{deps.Reception->TodayQueue(req.ctx, ownQueue(*s) ? s->staff.id : 0, includeClosed)};
    });
  };
}

Handler todayQueueHandler(const Deps& deps) { return todayQueue(deps, false); }
// The name does not decide whose visits are listed; ownQueue does that here as it does for
// todayQueueHandler.
Handler todayForDoctorHandler(const Deps& deps) { return todayQueue(deps, true); }

Handler doctorDeskHandler(const Deps& deps) {
  if (!deps.Clinical || !deps.Reception) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto& staff = mustSession(req)->staff;
    answer(res, deps.Logger, [&] {
      auto lists = deps.Reception->DoctorQueue(req.ctx, staff.id);
      // One DoctorQueue call supplies both lists: ready patients become the queue, waiting ones
      // awaitingVitals. Designated initialisers must keep the order of the struct's members;
      // results and sent start empty and are filled next.
      deskAnswer out{.queue = std::move(lists.ready), .awaitingVitals = std::move(lists.waiting)};
      // The same call as doctorResultsHandler makes, with 6 here and 50 there.
      out.results = deps.Clinical->RecentResults(req.ctx, staff.id, 6);
      out.sent = deps.Clinical->SentForTests(req.ctx, staff.id);
      return out;
    });
  };
}

// A visit route's handler: the path's visit, when the signed-in person may read its patient, then
// `call` with it.
template <typename F>
Handler onVisit(const Deps& deps, F call) {
  if (!deps.Clinical) return notBuilt;
  // The callback is copied into the handler and called from a const lambda, so it must be callable
  // as const.
  return [deps, call](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That visit could not be identified.");
    // A member who sees only the patients in their care acts only on what they may read.
    if (!mayReadVisit(deps, req, res, *id)) return;
    // The callback gets the handler's own copy of Deps. It should use that parameter and not
    // capture the constructor's reference, which may be gone by the time a request comes.
    call(deps, req, res, *id);
  };
}

Handler callInHandler(const Deps& deps) {
  return onVisit(deps, [](const Deps& d, Request& req, Response& res, std::int64_t id) {
    answer(res, d.Logger, [&] { d.Clinical->CallIn(req.ctx, id, mustSession(req)->staff); });
  });
}

Handler closeVisitHandler(const Deps& deps) {
  return onVisit(deps, [](const Deps& d, Request& req, Response& res, std::int64_t id) {
    answer(res, d.Logger, [&] { d.Clinical->CloseVisit(req.ctx, id, mustSession(req)->staff); });
  });
}

Handler saveConsultationHandler(const Deps& deps) {
  return onVisit(deps, [](const Deps& d, Request& req, Response& res, std::int64_t id) {
    service::SaveConsultationRequest body;
    // Read before the service is called, so an unreadable body saves nothing.
    if (!readBody(req, res, body, "That consultation could not be read.")) return;
    answer(res, d.Logger, [&] {
      return invoiceAnswer{d.Clinical->SaveConsultation(req.ctx, id, mustSession(req)->staff, body)};
    });
  });
}

struct workQueueAnswer {
  // The same row type as itemsAnswer under another name: waiting work goes out as queue, finished
  // work as items.
  std::vector<service::QueueItem> queue;
};
BOOST_DESCRIBE_STRUCT(workQueueAnswer, (), (queue))

struct itemsAnswer {
  std::vector<service::QueueItem> items;
};
BOOST_DESCRIBE_STRUCT(itemsAnswer, (), (items))

Handler queueHandler(const Deps& deps, std::string_view kind) {
  if (!deps.Clinical) return notBuilt;
  // The view is copied into a string because the text it points at need not live as long as the
  // handler.
  return [deps, kind = std::string(kind)](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return workQueueAnswer{deps.Clinical->Queue(req.ctx, kind)}; });
  };
}

Handler completedHandler(const Deps& deps, std::string_view kind) {
  if (!deps.Clinical) return notBuilt;
  return [deps, kind = std::string(kind)](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return itemsAnswer{deps.Clinical->Completed(req.ctx, kind, 50)}; });
  };
}

Handler startOrderHandler(const Deps& deps) {
  if (!deps.Clinical) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That work could not be identified.");
    // The path holds an order's id here, not a visit's, which is why onVisit cannot serve this
    // route.
    if (!mayReadOrder(deps, req, res, *id)) return;
    answer(res, deps.Logger, [&] {
      // Starting work goes through ownWork just as completeOrderHandler does when it records the
      // result, so a change to that helper touches both ends of the work.
      ownWork(deps, req, res, [&] { deps.Clinical->StartOrder(req.ctx, *id, mustSession(req)->staff); });
    });
  };
}

struct pendingAnswer {
  std::vector<service::QueueItem> pending;
};
BOOST_DESCRIBE_STRUCT(pendingAnswer, (), (pending))

Handler recordVitalsHandler(const Deps& deps) {
  return onVisit(deps, [](const Deps& d, Request& req, Response& res, std::int64_t id) {
    service::VitalsBody body;
    if (!readBody(req, res, body, "Those vitals could not be read.")) return;
    // RecordVitals takes only the staff id, where the other visit actions pass the whole staff
    // record.
    answer(res, d.Logger, [&] { d.Clinical->RecordVitals(req.ctx, id, mustSession(req)->staff.id, body); });
  });
}

Handler vitalsPendingHandler(const Deps& deps) {
  if (!deps.Clinical) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return pendingAnswer{deps.Clinical->VitalsPending(req.ctx)}; });
  };
}

Handler vitalsDefaultsHandler(const Deps& deps) {
  if (!deps.Clinical) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.Clinical->VitalsDefaults(req.ctx); });
  };
}

Handler setVitalsDefaultsHandler(const Deps& deps) {
  if (!deps.Clinical) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<service::VitalsDefaults>(req, res, deps.Logger, "That could not be read.",
                                        [&](const auto& body) { deps.Clinical->SetVitalsDefaults(req.ctx, body); });
  };
}

}  // namespace

void addClinicalHandlers(Registry& r) {
  r.emplace("recordVitalsHandler", recordVitalsHandler);
  r.emplace("vitalsPendingHandler", vitalsPendingHandler);
  r.emplace("vitalsDefaultsHandler", vitalsDefaultsHandler);
  r.emplace("setVitalsDefaultsHandler", setVitalsDefaultsHandler);
  // This constructor and completedHandler also take the kind of work, so the registry has to
  // accept more than one signature; the kind is fixed when the route is built, not read from the
  // request.
  r.emplace("queueHandler", queueHandler);
  r.emplace("completedHandler", completedHandler);
  r.emplace("startOrderHandler", startOrderHandler);
  r.emplace("todayQueueHandler", todayQueueHandler);
  r.emplace("todayForDoctorHandler", todayForDoctorHandler);
  r.emplace("doctorDeskHandler", doctorDeskHandler);
  r.emplace("callInHandler", callInHandler);
  r.emplace("closeVisitHandler", closeVisitHandler);
  r.emplace("saveConsultationHandler", saveConsultationHandler);
}

}  // namespace sv::http
