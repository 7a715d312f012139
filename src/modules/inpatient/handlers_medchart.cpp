// The medicine chart: the day's chart, ordering, stopping, marking a dose, the ward's doses due
// and the catalogue's names offered when ordering.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/deps.hpp"
#include "http/respond.hpp"
#include "modules/inpatient/handlers.hpp"
#include "modules/inpatient/medchart.hpp"

namespace sv::http {

namespace {

struct StopBody {
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(StopBody, (), (reason))

struct DueAnswer {
  std::vector<service::DueDose> due;
};
BOOST_DESCRIBE_STRUCT(DueAnswer, (), (due))

struct NamesAnswer {
  std::vector<service::ShelfMedicine> medicines;
};
BOOST_DESCRIBE_STRUCT(NamesAnswer, (), (medicines))

// The stay of the path and its order {oid}, once the stay check has passed; otherwise answered.
std::optional<std::pair<service::StayView, std::int64_t>> stayOrder(Response& res, Request& req, const Deps& deps) {
  return readableStayRecord(res, req, deps, "oid", "That medicine could not be identified.");
}

// A missing service is settled once, when the handler is made, so the lambda can use
// deps.MedCharts without a test. It holds its own copy of deps and does not depend on the caller's
// reference.
Handler medChartHandler(const Deps& deps) {
  if (!deps.MedCharts || !deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto stay = readableStay(res, req, deps);
    if (!stay) return;
    answer(res, deps.Logger, [&] {
      // The chart is read before the view is logged, so a Get that throws leaves no entry. A query
      // without a day goes on as an empty text, which Get takes as today.
      auto chart = deps.MedCharts->Get(req.ctx, stay->id, req.query("day").value_or(""));
      logAccess(deps, req, stay->patientId, "view", "Medicine chart " + stay->number);
      return chart;
    });
  };
}

Handler orderMedHandler(const Deps& deps) {
  if (!deps.MedCharts || !deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto stay = readableStay(res, req, deps);
    if (!stay) return;
    answerBody<service::NewMedOrder>(req, res, deps.Logger, "That order could not be read.", [&](const auto& in) {
      // The stay comes from the path and the orderer from the session; the body has no field for
      // either.
      return idAnswer{deps.MedCharts->Order(req.ctx, stay->id, in, mustSession(req)->staff)};
    });
  };
}

Handler stopMedHandler(const Deps& deps) {
  if (!deps.MedCharts || !deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto at = stayOrder(res, req, deps);
    // An empty result has already been answered, so nothing more may be written to res.
    if (!at) return;
    StopBody body;
    if (!readBody(req, res, body, "That could not be read.")) return;
    // Stop gets both ids and looks the order up within that stay, so an order id alone is not
    // enough.
    answer(res, deps.Logger,
           [&] { deps.MedCharts->Stop(req.ctx, at->first.id, at->second, body.reason, mustSession(req)->staff); });
  };
}

Handler giveDoseHandler(const Deps& deps) {
  if (!deps.MedCharts || !deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto at = stayOrder(res, req, deps);
    if (!at) return;
    service::GiveDose body;
    if (!readBody(req, res, body, "That dose could not be read.")) return;
    // The body goes on as it was read. Give itself checks the status, the time and the slot, so a
    // body with an empty status is refused there with 400.
    answer(res, deps.Logger,
           [&] { deps.MedCharts->Give(req.ctx, at->first.id, at->second, body, mustSession(req)->staff); });
  };
}

Handler dosesDueHandler(const Deps& deps) {
  if (!deps.MedCharts) return notBuilt;
  return [deps](Request& req, Response& res) {
    // DueAcrossWard is called without passOver, so one stay whose chart cannot be read fails the
    // whole reply instead of dropping its doses unseen.
    answer(res, deps.Logger, [&] { return DueAnswer{deps.MedCharts->DueAcrossWard(req.ctx)}; });
  };
}

Handler medicineNamesHandler(const Deps& deps) {
  if (!deps.MedCharts) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return NamesAnswer{deps.MedCharts->MedicineNames(req.ctx)}; });
  };
}

}  // namespace

// Only the factories are stored here; their tests for missing services run when one is called with
// its Deps.
void addMedChartHandlers(Registry& r) {
  r.emplace("medChartHandler", medChartHandler);
  r.emplace("orderMedHandler", orderMedHandler);
  r.emplace("stopMedHandler", stopMedHandler);
  r.emplace("giveDoseHandler", giveDoseHandler);
  r.emplace("dosesDueHandler", dosesDueHandler);
  r.emplace("medicineNamesHandler", medicineNamesHandler);
}

}  // namespace sv::http
