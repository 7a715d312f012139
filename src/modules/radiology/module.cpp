// Radiology: the worklist of X-rays and ultrasounds, the take-in under the pregnancy rules, plain
// image files, reports and templates. It is billing's studies, the message loop's reported
// studies and the report viewer's studies from here on, and the clinic edition's DICOM listener
// for the imaging machines.
#include "assembly/assembly.hpp"
#include "modules/billing/billing.hpp"
#include "modules/desk/messages.hpp"
#include "modules/radiology/handlers.hpp"
#include "modules/radiology/radiology.hpp"
#include "modules/records/viewer.hpp"
#include "platform/net.hpp"

namespace sv::modules::radiology {

namespace {

// The DICOM listener here; the analyser links stay with whoever answered them before.
class PACSListener final : public app::Listeners {
 public:
  PACSListener(const service::Radiology& radiology, app::Listeners& links) : radiology_(radiology), links_(links) {}
  void Listen(const Ctx& ctx) override { links_.Listen(ctx); }
  void StopAll() override { links_.StopAll(); }
  void ListenPACS(const Ctx& ctx) override { radiology_.ListenPACS(ctx); }
  void ClosePACS() override { radiology_.ClosePACS(); }

 private:
  const service::Radiology& radiology_;
  app::Listeners& links_;
};

}  // namespace

void assemble(app::Assembly& a) {
  auto& billing = app::built(a.deps.Billing, "billing");
  auto& branding = app::built(a.deps.Branding, "documents");
  auto& messages = app::built(a.deps.Messages, "desk");
  auto& viewer = app::built(a.deps.Viewer, "records");
  auto& radiology =
      a.make<service::Radiology>(a.db, a.hub, a.config.LabReportsDir(), branding, a.clock).WithLogger(a.log);
  a.deps.Radiology = &radiology;
  if (a.config.Edition != config::Edition::SaaS) {
    // A bad entry in the setting stops the start with its error.
    auto& network = a.make<platform::ClinicNetwork>(a.config.DeviceNetworks);
    radiology.WithListener([&network](std::string_view ip) { return network.admits(ip); });
  }
  if (a.ports.Listeners) a.ports.Listeners = &a.make<PACSListener>(radiology, *a.ports.Listeners);
  billing.fillStudies(radiology);
  messages.WithStudies(radiology);
  viewer.WithStudies(a.make<service::ViewerStudies>(radiology));
}

void addHandlers(http::Registry& r) {
  http::addReportsHandlers(r);
  http::addStudiesHandlers(r);
  http::addFormFHandlers(r);
  http::addDICOMHandlers(r);
  http::addMachinesHandlers(r);
}

}  // namespace sv::modules::radiology
