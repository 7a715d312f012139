// Payroll: staff attendance, leave and pay. So far the staff settings (shifts, kinds of leave,
// holidays, the ward shifts) and the staff records (employment, credentials and their pages).
#include "assembly/assembly.hpp"
#include "modules/payroll/handlers.hpp"
#include "modules/payroll/staff_leave.hpp"
#include "modules/payroll/staff_records.hpp"
#include "modules/payroll/staff_settings.hpp"

namespace sv::modules::payroll {

namespace {

// Housekeeping's view of the staff records: leavers' sign-in closed here; the clock-in photos
// stay with the work that answered them before, until attendance is built.
class RecordsKeeping final : public app::StaffKeeping {
 public:
  RecordsKeeping(const service::StaffRecords& records, app::StaffKeeping* photos)
      : records_(records), photos_(photos) {}
  void CloseLeavers(const Ctx& ctx) override { records_.CloseLeavers(ctx); }
  void ForgetPhotos(const Ctx& ctx) override {
    if (photos_) photos_->ForgetPhotos(ctx);
  }

 private:
  const service::StaffRecords& records_;
  app::StaffKeeping* photos_;
};

}  // namespace

void assemble(app::Assembly& a) {
  a.deps.StaffSettings = &a.make<service::StaffSettingsService>(a.db, a.log);
  auto& records = a.make<service::StaffRecords>(a.db, a.config.LabReportsDir(), a.clock);
  a.deps.StaffRecords = &records;
  a.ports.StaffRecords = &a.make<RecordsKeeping>(records, a.ports.StaffRecords);
  a.deps.StaffLeave = &a.make<service::StaffLeave>(a.db, *a.deps.StaffSettings, a.log, a.clock);
}

void addHandlers(http::Registry& r) {
  http::addStaffRecordsHandlers(r);
  http::addStaffSettingsHandlers(r);
  http::addStaffLeaveHandlers(r);
}

}  // namespace sv::modules::payroll
