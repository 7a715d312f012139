// The laboratory: samples and home collections, quality control, and the report files.
#include "assembly/assembly.hpp"
#include "modules/lab/handlers.hpp"
#include "modules/lab/lab_qc.hpp"
#include "modules/lab/lab_reports.hpp"
#include "modules/lab/samples.hpp"

namespace sv::modules::lab {

void assemble(app::Assembly& a) {
  // Samples keeps the address of this object, so billing has to be in deps before the laboratory
  // is assembled.
  auto& billing = app::built(a.deps.Billing, "billing");
  // WithLogger returns the service itself, so the address stored in deps is that of the object
  // make created, not of a copy.
  a.deps.Samples = &a.make<service::Samples>(a.db, a.hub, billing).WithLogger(a.log);
  a.deps.LabReports = &a.make<service::LabReports>(a.db, a.config.LabReportsDir(), a.clock);
  a.deps.LabQC = &a.make<service::LabQC>(a.db, a.hub, a.clock);
}

void addHandlers(http::Registry& r) {
  http::addLabReportsHandlers(r);
  http::addQCChartHandlers(r);
  http::addQCHandlers(r);
  http::addSamplesHandlers(r);
}

}  // namespace sv::modules::lab
