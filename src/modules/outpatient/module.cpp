// The doctor's desk and the benches: consultations and their work queues, vitals, results,
// sign-off, casualty, certificates and saved prescriptions.
#include "assembly/assembly.hpp"
#include "modules/outpatient/casualty.hpp"
#include "modules/outpatient/certificates.hpp"
#include "modules/outpatient/clinical.hpp"
#include "modules/outpatient/handlers.hpp"
#include "modules/outpatient/rxcopies.hpp"

namespace sv::modules::outpatient {

void assemble(app::Assembly& a) {
  auto& billing = app::built(a.deps.Billing, "billing");
  auto& branding = app::built(a.deps.Branding, "documents");
  auto& printing = app::built(a.deps.Printing, "billing");
  a.deps.Clinical = &a.make<service::Clinical>(a.db, a.hub, billing).WithLogger(a.log);
  // The wards, assembled next, give it their bed requests.
  a.deps.Casualty =
      &a.make<service::Casualty>(a.db, a.hub, billing, *billing.neighbours().medicines, branding, printing);
  a.deps.Certificates = &a.make<service::Certificates>(a.db, branding);
  a.deps.RxCopies = &a.make<service::RxCopies>(a.db, a.config.LabReportsDir(), branding, printing);
}

void addHandlers(http::Registry& r) {
  http::addCasualtyHandlers(r);
  http::addCertificatesHandlers(r);
  http::addClinicalHandlers(r);
  http::addLabHandlers(r);
  http::addResultsHandlers(r);
  http::addRxCopiesHandlers(r);
}

}  // namespace sv::modules::outpatient
