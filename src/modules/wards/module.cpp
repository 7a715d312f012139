// The wards: the building with its settings, and the stays with their beds and event log. The
// stays are what billing knows of patients in beds from here on.
#include "assembly/assembly.hpp"
#include "modules/billing/billing.hpp"
#include "modules/billing/printing.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/handlers.hpp"
#include "modules/wards/inpatient.hpp"
#include "modules/wards/stay_money.hpp"
#include "modules/wards/wards.hpp"
#include "pdf/sheet.hpp"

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

// Housekeeping's ward work: the midnight count and the bed-days, both posted here.
class WardKeeping final : public app::WardKeeping {
 public:
  explicit WardKeeping(const service::Admissions& admissions) : admissions_(admissions) {}
  void RecordCensus(const Ctx& ctx) override { admissions_.RecordCensus(ctx); }
  void PostBedDays(const Ctx& ctx) override { admissions_.PostBedDays(ctx); }

 private:
  const service::Admissions& admissions_;
};

// Housekeeping's registers: the admissions register drawn here; the day registers stay with the
// work that answered them before.
class AdmissionsRegisters final : public app::Registers {
 public:
  AdmissionsRegisters(const service::Admissions& admissions, app::Registers& before)
      : admissions_(admissions), before_(before) {}
  std::string OPRegister(const Ctx& ctx, std::string_view day, std::string_view by) override {
    return before_.OPRegister(ctx, day, by);
  }
  std::string BillRegister(const Ctx& ctx, std::string_view day, std::string_view by) override {
    return before_.BillRegister(ctx, day, by);
  }
  std::string AdmissionsRegister(const Ctx& ctx, std::string_view month, std::string_view by) override {
    return admissions_.RegisterPDF(ctx, month, by).Body;
  }

 private:
  const service::Admissions& admissions_;
  app::Registers& before_;
};

}  // namespace

void assemble(app::Assembly& a) {
  auto& billing = app::built(a.deps.Billing, "billing");
  auto& branding = app::built(a.deps.Branding, "documents");
  auto& casualty = app::built(a.deps.Casualty, "outpatient");
  auto& printing = app::built(a.deps.Printing, "billing");
  // Stay billing's module puts its money in place of this stand-in, and the inpatient module
  // its summary state in front of the records' stand-in.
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
                                                                               .records = &records,
                                                                               .printing = &printing},
                                                 a.clock)
                         .WithLogger(a.log);
  a.deps.Admissions = &admissions;
  billing.WithStays(admissions);
  casualty.WithBedRequests(a.make<WardBeds>(admissions));
  a.ports.Wards = &a.make<WardRooms>(wards);
  a.ports.Admissions = &a.make<WardKeeping>(admissions);
  if (a.ports.Printing) a.ports.Printing = &a.make<AdmissionsRegisters>(admissions, *a.ports.Printing);
  http::addWardsProfile(a.deps);
}

void addHandlers(http::Registry& r) {
  http::addWardsHandlers(r);
  http::addStaysHandlers(r);
  http::addActionsHandlers(r);
  http::addBoardHandlers(r);
}

}  // namespace sv::modules::wards
