// The reception desk: registering a patient with today's visit, finding a caller by phone,
// issuing the visit's token, a till's shift, and the look-ups of the registration form: who is
// on duty, who referred the patient and what the visit will cost.
#include <optional>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "core/error.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/desk/appointments.hpp"
#include "modules/desk/reception.hpp"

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

struct onDutyAnswer {
  std::vector<service::OnDuty> doctors;
};
BOOST_DESCRIBE_STRUCT(onDutyAnswer, (), (doctors))

Handler onDutyHandler(const Deps& deps) {
  if (!deps.Appointments) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return onDutyAnswer{deps.Appointments->OnDuty(req.ctx, SystemClock{}.now())}; });
  };
}

struct referrersAnswer {
  std::vector<service::Referrer> referrers;
};
BOOST_DESCRIBE_STRUCT(referrersAnswer, (), (referrers))

Handler referrersHandler(const Deps& deps) {
  if (!deps.Reception) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      return referrersAnswer{
          deps.Reception->Referrers(req.ctx, req.query("kind").value_or(""), req.query("q").value_or(""))};
    });
  };
}

// A base-10 id of the query, 0 when it is missing or does not read.
std::int64_t queryID(const Request& req, std::string_view name) {
  return readID(req.query(name).value_or("")).value_or(0);
}

Handler chargesHandler(const Deps& deps) {
  if (!deps.Reception) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      return deps.Reception->QuoteCharges(req.ctx, queryID(req, "patientId"), queryID(req, "doctorId"),
                                          req.query("specialist").value_or("") == "true",
                                          req.query("newConsultation").value_or("") == "true");
    });
  };
}

struct pendingAnswer {
  std::vector<service::PendingPayment> pending;
};
BOOST_DESCRIBE_STRUCT(pendingAnswer, (), (pending))

Handler pendingPaymentsHandler(const Deps& deps) {
  if (!deps.Reception) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger,
           [&] { return pendingAnswer{deps.Reception->PendingPayments(req.ctx, req.query("till").value_or(""))}; });
  };
}

}  // namespace

void addReceptionHandlers(Registry& r) {
  r.emplace("pendingPaymentsHandler", pendingPaymentsHandler);
  r.emplace("issueTokenHandler", issueTokenHandler);
  r.emplace("registerHandler", registerHandler);
  r.emplace("patientByPhoneHandler", patientByPhoneHandler);
  r.emplace("shiftHandler", shiftHandler);
  r.emplace("onDutyHandler", onDutyHandler);
  r.emplace("referrersHandler", referrersHandler);
  r.emplace("chargesHandler", chargesHandler);
}

}  // namespace sv::http
