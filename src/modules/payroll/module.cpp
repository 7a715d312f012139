// Payroll: staff attendance, leave and pay. So far the staff settings (shifts, kinds of leave,
// holidays, the ward shifts), the staff records (employment, credentials and their pages) and
// clocking in and out.
#include <filesystem>

#include "assembly/assembly.hpp"
#include "modules/connect/connect.hpp"
#include "modules/payroll/attendance.hpp"
#include "modules/payroll/device_agents.hpp"
#include "modules/payroll/handlers.hpp"
#include "modules/payroll/salary.hpp"
#include "modules/payroll/staff_leave.hpp"
#include "modules/payroll/staff_records.hpp"
#include "modules/payroll/staff_settings.hpp"

namespace sv::modules::payroll {

namespace {

// Housekeeping's view of the staff records and attendance: leavers' sign-in closed, old clock-in
// photos removed.
class RecordsKeeping final : public app::StaffKeeping {
 public:
  RecordsKeeping(const service::StaffRecords& records, const service::Attendance& attendance)
      : records_(records), attendance_(attendance) {}
  void CloseLeavers(const Ctx& ctx) override { records_.CloseLeavers(ctx); }
  void ForgetPhotos(const Ctx& ctx) override { attendance_.ForgetPhotos(ctx); }

 private:
  const service::StaffRecords& records_;
  const service::Attendance& attendance_;
};

}  // namespace

void assemble(app::Assembly& a) {
  auto& settings = a.make<service::StaffSettingsService>(a.db, a.log);
  a.deps.StaffSettings = &settings;
  auto& records = a.make<service::StaffRecords>(a.db, a.config.LabReportsDir(), a.clock);
  a.deps.StaffRecords = &records;
  auto& attendance = a.make<service::Attendance>(
      a.db, (std::filesystem::path(a.config.LabReportsDir()) / "attendance").string(), settings, a.log, a.clock);
  a.deps.Attendance = &attendance;
  // Attendance devices: the hosted edition keeps their serials in the registry, and the device
  // agent's side reaches them through the same operations as a device's own push.
  attendance.WithRegistry(a.config.Edition == config::Edition::SaaS);
  app::built(a.deps.Connect, "connect").WithAttendance(a.make<service::DevicesBehindAgents>(a.db, attendance, a.log));
  a.ports.StaffRecords = &a.make<RecordsKeeping>(records, attendance);
  a.deps.StaffLeave = &a.make<service::StaffLeave>(a.db, *a.deps.StaffSettings, a.log, a.clock);
  a.deps.Salary = &a.make<service::Salary>(a.db, &app::built(a.deps.Branding, "documents"), a.log, a.clock);
}

void addHandlers(http::Registry& r) {
  http::addStaffRecordsHandlers(r);
  http::addStaffSettingsHandlers(r);
  http::addAttendanceHandlers(r);
  http::addStaffLeaveHandlers(r);
  http::addSalaryHandlers(r);
  http::addAttendanceBoardHandlers(r);
  http::addAttendanceDeviceHandlers(r);
}

}  // namespace sv::modules::payroll
