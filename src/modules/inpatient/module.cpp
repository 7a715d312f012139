// The inpatient records: what is ordered, given and observed during a stay. So far the medicine
// chart and the discharge summary; the early-warning score and the stay documents' heading are
// here for the records to come.
#include "assembly/assembly.hpp"
#include "modules/inpatient/handlers.hpp"
#include "modules/inpatient/medchart.hpp"
#include "modules/inpatient/summary.hpp"
#include "modules/wards/admissions.hpp"

namespace sv::modules::inpatient {

void assemble(app::Assembly& a) {
  a.deps.MedCharts = &a.make<service::MedCharts>(a.db, &a.hub, a.clock);
  a.deps.Summaries = &a.make<service::DischargeSummaries>(a.db, a.deps.Branding).WithLogger(a.log);
  auto& admissions = app::built(a.deps.Admissions, "wards");
  admissions.WithRecords(a.make<service::SummaryRecords>(a.db, admissions.records(), a.log));
}

void addHandlers(http::Registry& r) {
  http::addMedChartHandlers(r);
  http::addSummaryHandlers(r);
}

}  // namespace sv::modules::inpatient
