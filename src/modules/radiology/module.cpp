// Radiology: the worklist of X-rays and ultrasounds, the take-in under the pregnancy rules, plain
// image files, reports and templates. It is billing's studies, the message loop's reported
// studies and the report viewer's studies from here on.
#include "assembly/assembly.hpp"
#include "modules/billing/billing.hpp"
#include "modules/desk/messages.hpp"
#include "modules/radiology/handlers.hpp"
#include "modules/radiology/radiology.hpp"
#include "modules/records/viewer.hpp"

namespace sv::modules::radiology {

void assemble(app::Assembly& a) {
  auto& billing = app::built(a.deps.Billing, "billing");
  auto& branding = app::built(a.deps.Branding, "documents");
  auto& messages = app::built(a.deps.Messages, "desk");
  auto& viewer = app::built(a.deps.Viewer, "records");
  auto& radiology =
      a.make<service::Radiology>(a.db, a.hub, a.config.LabReportsDir(), branding, a.clock).WithLogger(a.log);
  a.deps.Radiology = &radiology;
  billing.fillStudies(radiology);
  messages.WithStudies(radiology);
  viewer.WithStudies(a.make<service::ViewerStudies>(radiology));
}

void addHandlers(http::Registry& r) {
  http::addReportsHandlers(r);
  http::addStudiesHandlers(r);
  http::addFormFHandlers(r);
  http::addDICOMHandlers(r);
}

}  // namespace sv::modules::radiology
