// The inpatient records: what is ordered, given and observed during a stay. So far the medicine
// chart, the observation chart, whose scores the ward board shows, the ward's alerts drawn from
// both, and the discharge summary; the stay documents' heading is here for the records to come.
#include "assembly/assembly.hpp"
#include "modules/inpatient/alerts.hpp"
#include "modules/inpatient/chart.hpp"
#include "modules/inpatient/handlers.hpp"
#include "modules/inpatient/medchart.hpp"
#include "modules/inpatient/summary.hpp"
#include "modules/wards/admissions.hpp"

namespace sv::modules::inpatient {

namespace {

// The records the wards reach: the board's scores from the observation chart; the consents keep
// the wards' stand-in answers until they are built here, and the summary's state is answered by
// the discharge summaries' records put in front of these.
class ChartRecords final : public service::InpatientRecords {
 public:
  explicit ChartRecords(store::DB& db) : db_(db) {}
  std::string summaryState(const Ctx& ctx, std::int64_t stayId) const override {
    return before_.summaryState(ctx, stayId);
  }
  std::optional<service::Consent> generalConsent(const Ctx& ctx, std::int64_t stayId, const Staff& by) const override {
    return before_.generalConsent(ctx, stayId, by);
  }
  void ensureAgainstAdvice(const Ctx& ctx, std::int64_t stayId, const Staff& by) const override {
    before_.ensureAgainstAdvice(ctx, stayId, by);
  }
  std::int64_t consentsOwed(const Ctx& ctx, std::int64_t stayId) const override {
    return before_.consentsOwed(ctx, stayId);
  }
  std::map<std::int64_t, service::News2> latestScores(const Ctx& ctx) const override {
    return service::LatestScores(ctx, db_);
  }

 private:
  store::DB& db_;
  service::NoInpatientRecords before_;
};

// The alert loop's sweep, each clinic in turn.
class AlertSweep final : public app::Alerts {
 public:
  explicit AlertSweep(const service::Alerts& alerts) : alerts_(alerts) {}
  void Sweep(const Ctx& ctx) override { alerts_.Sweep(ctx); }

 private:
  const service::Alerts& alerts_;
};

}  // namespace

void assemble(app::Assembly& a) {
  auto& admissions = app::built(a.deps.Admissions, "wards");
  auto& medCharts = a.make<service::MedCharts>(a.db, &a.hub, a.clock);
  a.deps.MedCharts = &medCharts;
  auto& charts = a.make<service::Charts>(a.db, &a.hub, a.log, a.clock);
  a.deps.Charts = &charts;
  auto& alerts = a.make<service::Alerts>(a.db, &a.hub, charts, medCharts, a.log, a.clock);
  a.deps.Alerts = &alerts;
  a.ports.Alerts = &a.make<AlertSweep>(alerts);
  a.deps.Summaries = &a.make<service::DischargeSummaries>(a.db, a.deps.Branding).WithLogger(a.log);
  admissions.WithRecords(a.make<ChartRecords>(a.db));
  admissions.WithRecords(a.make<service::SummaryRecords>(a.db, admissions.records(), a.log));
}

void addHandlers(http::Registry& r) {
  http::addMedChartHandlers(r);
  http::addChartHandlers(r);
  http::addAlertsHandlers(r);
  http::addSummaryHandlers(r);
}

}  // namespace sv::modules::inpatient
