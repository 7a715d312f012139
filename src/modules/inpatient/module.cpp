// The inpatient records: what is ordered, given, observed and consented to during a stay. The
// medicine chart, the doctors' rounds, the observation chart, whose scores the ward board shows,
// the ward's alerts drawn from both, the stay's consents and the discharge summary.
#include "assembly/assembly.hpp"
#include "modules/inpatient/alerts.hpp"
#include "modules/inpatient/chart.hpp"
#include "modules/inpatient/consents.hpp"
#include "modules/inpatient/handlers.hpp"
#include "modules/inpatient/medchart.hpp"
#include "modules/inpatient/rounds.hpp"
#include "modules/inpatient/summary.hpp"
#include "modules/wards/admissions.hpp"

namespace sv::modules::inpatient {

namespace {

// The records the wards reach: the board's scores from the observation chart and the stay's
// consents; the summary's state is answered by the discharge summaries' records put in front.
class ChartRecords final : public service::InpatientRecords {
 public:
  ChartRecords(store::DB& db, const service::Consents& consents) : db_(db), consents_(consents) {}
  std::string summaryState(const Ctx&, std::int64_t) const override { return {}; }
  std::optional<service::Consent> generalConsent(const Ctx& ctx, std::int64_t stayId, const Staff& by) const override {
    return consents_.General(ctx, stayId, by);
  }
  void ensureAgainstAdvice(const Ctx& ctx, std::int64_t stayId, const Staff& by) const override {
    consents_.EnsureAgainstAdvice(ctx, stayId, by);
  }
  std::int64_t consentsOwed(const Ctx& ctx, std::int64_t stayId) const override {
    return service::ConsentsOwed(ctx, db_, stayId);
  }
  std::map<std::int64_t, service::News2> latestScores(const Ctx& ctx) const override {
    return service::LatestScores(ctx, db_);
  }

 private:
  store::DB& db_;
  const service::Consents& consents_;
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
  a.deps.Rounds = &a.make<service::Rounds>(a.db, admissions, medCharts, charts, a.clock);
  auto& consents = a.make<service::Consents>(a.db, a.config.LabReportsDir(), a.clock);
  a.deps.Consents = &consents;
  admissions.WithRecords(a.make<ChartRecords>(a.db, consents));
  admissions.WithRecords(a.make<service::SummaryRecords>(a.db, admissions.records(), a.log));
}

void addHandlers(http::Registry& r) {
  http::addMedChartHandlers(r);
  http::addChartHandlers(r);
  http::addAlertsHandlers(r);
  http::addSummaryHandlers(r);
  http::addRoundsHandlers(r);
  http::addConsentsHandlers(r);
}

}  // namespace sv::modules::inpatient
