// The read pages over several subsystems: the patient, visit and bill pages, the patient summary
// and the report viewer.
#include "assembly/assembly.hpp"
#include "modules/records/handlers.hpp"
#include "modules/records/patient_summary.hpp"
#include "modules/records/reads.hpp"
#include "modules/records/viewer.hpp"

namespace sv::modules::records {

void assemble(app::Assembly& a) {
  auto& billing = app::built(a.deps.Billing, "billing");
  auto& branding = app::built(a.deps.Branding, "documents");
  auto& labReports = app::built(a.deps.LabReports, "lab");
  auto& reads = a.make<service::Reads>(a.db, billing).WithLogger(a.log);
  a.deps.Reads = &reads;
  a.deps.PatientSummary = &a.make<service::PatientSummary>(reads, branding);
  // Radiology's studies and the analysers' histograms are none until those are built.
  auto& studies = a.make<service::NoRadiology>();
  auto& histograms = a.make<service::NoHistograms>();
  a.deps.Viewer = &a.make<service::Viewer>(a.db, labReports, studies, histograms).WithLogger(a.log);
}

void addHandlers(http::Registry& r) {
  http::addReadsHandlers(r);
  http::addViewerHandlers(r);
  http::addAuditHandlers(r);
}

}  // namespace sv::modules::records
