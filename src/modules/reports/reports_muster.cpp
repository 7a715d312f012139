// The staff muster roll on the shelf: attendance's own table of the month the period begins in,
// with who is on leave read day by day from the leave requests.
#include "core/ctx.hpp"
#include "modules/payroll/attendance.hpp"
#include "modules/payroll/staff_leave.hpp"
#include "modules/reports/reports.hpp"

namespace sv::service {

service::Table Reports::musterTable(const Ctx& ctx, const Period& period) const {
  if (!sources_.attendance) throw refuse(ErrReportNotBuilt, 501);
  return sources_.attendance->Muster(ctx, localDay(period.from).substr(0, 7),
                                     [&](std::string_view day) { return OnLeave(ctx, *db_, day, Logger()); });
}

}  // namespace sv::service
