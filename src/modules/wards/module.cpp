// The wards: the building with its settings, and the stays with their beds and event log. The
// stays are what billing knows of patients in beds from here on.
#include "assembly/assembly.hpp"
#include "modules/billing/billing.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/handlers.hpp"
#include "modules/wards/inpatient.hpp"
#include "modules/wards/stay_money.hpp"
#include "modules/wards/wards.hpp"

namespace sv::modules::wards {

namespace {

// Whether sign-in sessions end at the clinic's closing time: not while it has an open ward.
class WardRooms final : public app::WardRooms {
 public:
  explicit WardRooms(const service::Wards& wards) : wards_(wards) {}
  bool HasWards(const Ctx& ctx) override { return wards_.HasWards(ctx); }

 private:
  const service::Wards& wards_;
};

// The bed a casualty case closed as admitted asks for.
class WardBeds final : public service::BedRequests {
 public:
  explicit WardBeds(const service::Admissions& admissions) : admissions_(admissions) {}
  std::int64_t RequestBed(const Ctx& ctx, const service::BedRequestInput& in, const Staff& by) const override {
    return admissions_.RequestBed(ctx, in, by).id;
  }

 private:
  const service::Admissions& admissions_;
};

// The ward pass of the housekeeping loop: the bed-days posted here; the census stays with what
// answered it before.
class WardPass final : public app::WardKeeping {
 public:
  WardPass(const service::Admissions& admissions, app::WardKeeping& census)
      : admissions_(admissions), census_(census) {}
  void RecordCensus(const Ctx& ctx) override { census_.RecordCensus(ctx); }
  void PostBedDays(const Ctx& ctx) override { admissions_.PostBedDays(ctx); }

 private:
  const service::Admissions& admissions_;
  app::WardKeeping& census_;
};

}  // namespace

void assemble(app::Assembly& a) {
  auto& billing = app::built(a.deps.Billing, "billing");
  auto& branding = app::built(a.deps.Branding, "documents");
  auto& casualty = app::built(a.deps.Casualty, "outpatient");
  // Stay billing's module puts its money in place of this stand-in; the inpatient records are
  // not built yet.
  auto& money = a.make<service::NoStayMoney>();
  auto& records = a.make<service::NoInpatientRecords>();
  auto& wards = a.make<service::Wards>(a.db, money, a.clock);
  a.deps.Wards = &wards;
  auto& admissions = a.make<service::Admissions>(a.db,
                                                 service::AdmissionsNeighbours{.hub = &a.hub,
                                                                               .wards = &wards,
                                                                               .branding = &branding,
                                                                               .billing = &billing,
                                                                               .casualty = &casualty,
                                                                               .money = &money,
                                                                               .records = &records},
                                                 a.clock)
                         .WithLogger(a.log);
  a.deps.Admissions = &admissions;
  billing.WithStays(admissions);
  casualty.WithBedRequests(a.make<WardBeds>(admissions));
  a.ports.Wards = &a.make<WardRooms>(wards);
  if (a.ports.Admissions) a.ports.Admissions = &a.make<WardPass>(admissions, *a.ports.Admissions);
  a.deps.Profile = http::wardsProfile(a.deps.Profile, wards);
}

void addHandlers(http::Registry& r) {
  http::addWardsHandlers(r);
  http::addStaysHandlers(r);
  http::addActionsHandlers(r);
}

}  // namespace sv::modules::wards
