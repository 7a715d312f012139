// The inpatient records: what is ordered, given and observed during a stay. So far the medicine
// chart; the early-warning score and the stay documents' heading are here for the records to
// come.
#include "assembly/assembly.hpp"
#include "modules/inpatient/handlers.hpp"
#include "modules/inpatient/medchart.hpp"

namespace sv::modules::inpatient {

void assemble(app::Assembly& a) { a.deps.MedCharts = &a.make<service::MedCharts>(a.db, &a.hub, a.clock); }

void addHandlers(http::Registry& r) { http::addMedChartHandlers(r); }

}  // namespace sv::modules::inpatient
