// The analysers: their register, the links the clinic edition runs to them, and the intake of
// what they send. The report viewer's histograms and the analyser half of the listeners that
// serving starts and stops come from here.
#include "analyser/links.hpp"
#include "assembly/assembly.hpp"
#include "modules/analysers/analysers.hpp"
#include "modules/analysers/handlers.hpp"
#include "platform/net.hpp"
#include "store/db.hpp"

namespace sv::modules::analysers {

namespace {

class ViewerHistograms final : public service::AnalyserHistograms {
 public:
  explicit ViewerHistograms(const service::Analysers& analysers) : analysers_(analysers) {}
  std::vector<service::HistogramView> histograms(const Ctx& ctx, std::int64_t orderId) const override {
    return analysers_.histograms(ctx, analysers_.db(), orderId, true);
  }

 private:
  const service::Analysers& analysers_;
};

// The analyser links here; the DICOM listener stays with whoever answered it before.
class AnalyserLinks final : public app::Listeners {
 public:
  AnalyserLinks(const service::Analysers& analysers, app::Listeners& dicom) : analysers_(analysers), dicom_(dicom) {}
  void Listen(const Ctx& ctx) override { analysers_.Listen(ctx); }
  void StopAll() override { analysers_.Close(); }
  void ListenPACS(const Ctx& ctx) override { dicom_.ListenPACS(ctx); }
  void ClosePACS() override { dicom_.ClosePACS(); }

 private:
  const service::Analysers& analysers_;
  app::Listeners& dicom_;
};

}  // namespace

void assemble(app::Assembly& a) {
  auto& clinical = app::built(a.deps.Clinical, "outpatient");
  auto& qc = app::built(a.deps.LabQC, "lab");
  auto& viewer = app::built(a.deps.Viewer, "records");
  const bool remote = a.config.Edition == config::Edition::SaaS;
  analyser::Listeners* links = nullptr;
  if (!remote) {
    // A bad entry in the setting stops the start with its error.
    auto& network = a.make<platform::ClinicNetwork>(a.config.DeviceNetworks);
    auto& log = a.make<Logger>(a.log);
    links = &a.make<analyser::Listeners>(log, a.clock,
                                         [&network](std::string_view ip) { return network.admits(ip); });
  }
  auto& analysers = a.make<service::Analysers>(a.db, a.hub, clinical, qc, a.clock, remote, links).WithLogger(a.log);
  a.deps.Analysers = &analysers;
  viewer.WithHistograms(a.make<ViewerHistograms>(analysers));
  if (a.ports.Listeners) a.ports.Listeners = &a.make<AnalyserLinks>(analysers, *a.ports.Listeners);
}

void addHandlers(http::Registry& r) {
  http::addAnalysersHandlers(r);
  http::addRunsHandlers(r);
  http::addTrafficHandlers(r);
}

}  // namespace sv::modules::analysers
