// The clinic's staff settings: its shifts, kinds of leave and holidays.
#include <cstdint>

#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/payroll/handlers.hpp"
#include "modules/payroll/staff_settings.hpp"

namespace sv::http {

namespace {

// The settings, or the settings' own refusals with their sentence (not logged: they are the
// screen's answers); every other error goes to respond.
void respondStaffSettings(Response& res, const std::exception& e, const Logger& log) {
  // All the refusals listed here are about what was entered, so they share one status, 400. A kind
  // of another nature, such as a conflict, would need a loop of its own.
  for (const ErrorKind* k : {&service::ErrShiftTime, &service::ErrShiftName, &service::ErrShiftGrace,
                             &service::ErrWardShifts, &service::ErrLeaveKind, &service::ErrHoliday})
    if (is(e, *k)) return writeError(res, 400, e.what());
  respond(res, e, log);
}

// Reads the settings with no regard to who is asking: no session is consulted here, nor in the
// other handlers of these settings.
Handler staffSettingsHandler(const Deps& deps) {
  if (!deps.StaffSettings) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.StaffSettings->Get(req.ctx); }, respondStaffSettings);
  };
}

Handler saveStaffSettingsHandler(const Deps& deps) {
  if (!deps.StaffSettings) return notBuilt;
  return [deps](Request& req, Response& res) {
    service::StaffSettings body;
    if (!readBody(req, res, body, "Those settings could not be read.")) return;
    // The body is moved into the service and must not be used after this call. What is answered is
    // what Save returns, not the body as it was sent.
    answer(res, deps.Logger, [&] { return deps.StaffSettings->Save(req.ctx, std::move(body)); }, respondStaffSettings);
  };
}

Handler addHolidayHandler(const Deps& deps) {
  if (!deps.StaffSettings) return notBuilt;
  return [deps](Request& req, Response& res) {
    service::Holiday body;  // without "clinicOpen" the clinic is closed that day
    if (!readBody(req, res, body, "That holiday could not be read.")) return;
    // Answers with AddHoliday's own result, so the screen need not ask for the settings again to
    // learn it.
    answer(res, deps.Logger, [&] { return deps.StaffSettings->AddHoliday(req.ctx, std::move(body)); },
           respondStaffSettings);
  };
}

Handler removeHolidayHandler(const Deps& deps) {
  if (!deps.StaffSettings) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    // An id that cannot be read is refused here and never reaches the service.
    if (!id) return writeError(res, 400, "That holiday could not be identified.");
    answer(res, deps.Logger, [&] { return deps.StaffSettings->RemoveHoliday(req.ctx, *id); }, respondStaffSettings);
  };
}

}  // namespace

// The names are tied to factories. If the settings service is absent, these still register, and
// each then yields notBuilt.
void addStaffSettingsHandlers(Registry& r) {
  r.emplace("staffSettingsHandler", staffSettingsHandler);
  r.emplace("saveStaffSettingsHandler", saveStaffSettingsHandler);
  r.emplace("addHolidayHandler", addHolidayHandler);
  r.emplace("removeHolidayHandler", removeHolidayHandler);
}

}  // namespace sv::http
