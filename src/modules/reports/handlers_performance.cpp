// The doctors' performance pages (the owner's and a doctor's own), the referral report, and the
// services report with the turnaround targets it measures against.
#include <map>
#include <string>
#include <vector>

#include "http/respond.hpp"
#include "modules/reports/analytics.hpp"
#include "modules/reports/handlers.hpp"
#include "modules/reports/performance.hpp"

namespace sv::http {

namespace {

// The dashboards' period of the query, the last 30 days when none is named.
service::Period performancePeriod(const Request& req) {
  // An absent parameter and an empty one come out the same here, because value_or turns the first
  // into "".
  return service::ResolveDashboardPeriod(service::orElse(req.query("period").value_or(""), "30days"),
                                         req.query("from").value_or(""), req.query("to").value_or(""),
                                         SystemClock().now());
}

Handler doctorsReportHandler(const Deps& deps) {
  // Tested once, while the handler is being built, so the lambda can use Performance without
  // asking again on each request. The lambda holds its own copy of deps, since it outlives this
  // call.
  if (!deps.Performance) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.Performance->Doctors(req.ctx, 0, performancePeriod(req)); });
  };
}

// A doctor's own month: no money, and nothing that compares them with colleagues.
Handler myDoctorReportHandler(const Deps& deps) {
  if (!deps.Performance) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      // The period is fixed and the query is never read, so a doctor cannot widen it from the
      // address.
      const auto p = service::ResolveDashboardPeriod("30days", "", "", SystemClock().now());
      // The id comes from the session and not from the request, so nobody can ask for a
      // colleague's figures by naming them.
      auto r = deps.Performance->Doctors(req.ctx, mustSession(req)->staff.id, p);
      // The report is read in full and cut down here, before it is returned. A money field added
      // to the doctors' rows has to be cleared here too, or it would go out with this answer.
      for (auto& d : r.doctors) d.collectedPaise = d.paidOutPaise = d.keepsPaise = Paise();
      r.specialities.reset();
      r.insights.reset();
      return r;
    });
  };
}

struct ReferralAnswer {
  service::Period period;
  // The underscore is there because new is a C++ keyword.
  std::int64_t new_ = 0;
  std::vector<service::ReferralSource> sources;
  std::vector<service::InternalReferral> internal;
};
BOOST_DESCRIBE_STRUCT(ReferralAnswer, (), (period, new_, sources, internal))

Handler referralsReportHandler(const Deps& deps) {
  if (!deps.Performance) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      auto p = performancePeriod(req);
      // The bounds must be used before the next line moves the period into the answer.
      auto r = deps.Performance->analytics().Referrals(req.ctx, p.from, p.to);
      return ReferralAnswer{std::move(p), r.new_, std::move(r.sources), std::move(r.internal)};
    });
  };
}

Handler servicesReportHandler(const Deps& deps) {
  if (!deps.Performance) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.Performance->Services(req.ctx, performancePeriod(req)); });
  };
}

struct TurnaroundBody {
  std::map<std::string, std::int64_t> targets;  // key to minutes
};
BOOST_DESCRIBE_STRUCT(TurnaroundBody, (), (targets))

Handler setTurnaroundTargetsHandler(const Deps& deps) {
  if (!deps.Performance) return notBuilt;
  return [deps](Request& req, Response& res) {
    // The quoted text is the message for a body that does not read as TurnaroundBody. The map is
    // handed on whole, with one target for each key.
    answerBody<TurnaroundBody>(req, res, deps.Logger, "Those targets could not be read.",
                               [&](const TurnaroundBody& b) { deps.Performance->SetTurnaroundTargets(req.ctx, b.targets); });
  };
}

}  // namespace

void addPerformanceHandlers(Registry& r) {
  // What goes into the registry is the function that builds the handler, so the test for
  // Performance runs when it is called with the Deps.
  r.emplace("doctorsReportHandler", doctorsReportHandler);
  r.emplace("myDoctorReportHandler", myDoctorReportHandler);
  r.emplace("referralsReportHandler", referralsReportHandler);
  r.emplace("servicesReportHandler", servicesReportHandler);
  r.emplace("setTurnaroundTargetsHandler", setTurnaroundTargetsHandler);
}

}  // namespace sv::http
