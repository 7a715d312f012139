// Reports: the owner's analytics, the GST registration and tax summary, the report shelf with
// the day registers, which housekeeping also keeps as files, and the consultants' payout terms.
#include "assembly/assembly.hpp"
#include "http/registry.hpp"
#include "modules/billing/stay_deposits.hpp"
#include "modules/reports/analytics.hpp"
#include "modules/reports/handlers.hpp"
#include "modules/reports/payouts.hpp"
#include "modules/reports/performance.hpp"
#include "modules/reports/reports.hpp"
#include "modules/reports/tax.hpp"

namespace sv::modules::reports {

namespace {

// The day registers for housekeeping; the admissions register stays with whoever answered before.
class DayRegisters final : public app::Registers {
 public:
  DayRegisters(const service::Reports& reports, app::Registers& before) : reports_(&reports), before_(&before) {}
  std::string OPRegister(const Ctx& ctx, std::string_view day, std::string_view by) override {
    return reports_->OPRegister(ctx, day, by).Body;
  }
  std::string BillRegister(const Ctx& ctx, std::string_view day, std::string_view by) override {
    return reports_->BillRegister(ctx, day, by).Body;
  }
  std::string AdmissionsRegister(const Ctx& ctx, std::string_view month, std::string_view by) override {
    return before_->AdmissionsRegister(ctx, month, by);
  }

 private:
  const service::Reports* reports_;
  app::Registers* before_;
};

}  // namespace

void assemble(app::Assembly& a) {
  a.deps.Analytics = &a.make<service::Analytics>(a.db);
  a.deps.Tax = &a.make<service::Tax>(a.db, a.clock, a.log);
  const auto& printing = app::built(a.deps.Printing, "billing");
  // Stay billing's deposits once it is built; until then none.
  const service::StayDeposits& deposits =
      a.deps.StayDeposits ? *a.deps.StayDeposits : a.make<service::NoStayDeposits>();
  auto& reports = a.make<service::Reports>(a.db, printing, deposits, a.clock);
  a.deps.Reports = &reports;
  reports.readFrom({.analytics = a.deps.Analytics,
                    .appointments = a.deps.Appointments,
                    .wards = a.deps.Wards,
                    .inpatients = a.deps.InpatientDesk,
                    .attendance = a.deps.Attendance});
  a.deps.Payouts = &a.make<service::Payouts>(a.db, a.clock);
  a.deps.Performance = &a.make<service::Performance>(a.db, app::built(a.deps.Appointments, "desk"), *a.deps.Payouts,
                                                     *a.deps.Analytics, a.clock);
  if (a.ports.Printing) a.ports.Printing = &a.make<DayRegisters>(reports, *a.ports.Printing);
}

void addHandlers(http::Registry& r) {
  http::addAnalyticsHandlers(r);
  http::addRegisterHandlers(r);
  http::addReportFileHandlers(r);
  http::addPayoutHandlers(r);
  http::addTaxHandlers(r);
  http::addPerformanceHandlers(r);
}

}  // namespace sv::modules::reports
