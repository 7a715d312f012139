// The day registers printed on demand: the OP and bill registers of one day that has begun.
#include <string>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/respond.hpp"
#include "modules/reports/handlers.hpp"
#include "modules/reports/reports.hpp"

namespace sv::http {

namespace {

Handler printRegisterHandler(const Deps& deps, std::string_view key) {
  if (!deps.Reports) return notBuilt;
  // The key is copied into a string, because the view it came as may be gone by the time a request
  // arrives.
  return [deps, key = std::string(key)](Request& req, Response& res) {
    const auto date = req.param("date");
    const auto midnight = startOfDay(date);
    if (!midnight) return writeError(res, 400, "That is not a date this register can be drawn for.");
    // The clock is read once, so the check and the period agree even across midnight. Today
    // passes, as its midnight is already behind; tomorrow is refused.
    const Time now = SystemClock().now();
    if (*midnight > now) return writeError(res, 400, "That day has not happened yet.");
    const service::ReportScope scope{.period = service::dayPeriod(date, now), .showMoney = true};
    pdf::Doc doc;
    std::string title;
    try {
      auto table = deps.Reports->Table(req.ctx, key, scope);
      doc = deps.Reports->PDF(req.ctx, table, mustSession(req)->staff.name, scope);
      // Moved only after the PDF is drawn, which still needs the table whole.
      title = std::move(table.title);
    } catch (const std::exception& e) {
      return respond(res, e, deps.Logger);
    }
    // Reached only with a finished document, so a failed one is not logged as printed.
    logReport(deps, req, title, "print", scope);
    writePDF(res, doc);
  };
}

}  // namespace

void addRegisterHandlers(Registry& r) { r.emplace("printRegisterHandler", printRegisterHandler); }

}  // namespace sv::http
