/*
 * Turns a request's query into the period its report covers, and notes a report opened with the
 * member, the period's name, the doctor (0 for none), the action and the client's address.
 */
#include "modules/reports/handlers.hpp"

#include "auth/access_log.hpp"
#include "auth/auth.hpp"
#include "http/auth.hpp"

namespace sv::http {

service::Period periodFrom(const Request& req, Time now) {
  return service::ResolveDashboardPeriod(req.query("period").value_or(""), req.query("from").value_or(""),
                                         req.query("to").value_or(""), now);
}

void logReport(const Deps& deps, const Request& req, std::string_view title, std::string_view action,
               const service::ReportScope& scope) {
  const auto* session = mustSession(req);
  if (!session || !deps.Access) return;
  try {
    deps.Access->RecordReport(req.ctx, session->staff.id, title, service::PeriodName(scope.period),
                              scope.period.doctorId.value_or(0), action, clientIP(deps, req));
  } catch (const std::exception& e) {
    // Stops here so that a log line that cannot be written does not cost the reader their report.
    deps.Logger.warn("report download not logged", {{"error", e}, {"report", title}});
  }
}

}  // namespace sv::http
