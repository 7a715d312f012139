// The system page's program updates (clinic edition only): the history with the package on offer,
// applying a package, and the owner's roll-back of the last update.
#include <algorithm>
#include <optional>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/setup/handlers.hpp"
#include "modules/setup/updates.hpp"
#include "platform/run.hpp"

namespace sv::http {

namespace {

// What the system page gets back. `available` stays empty when none of the scanned folders holds a
// package that passes inspection.
struct UpdatesAnswer {
  std::string current;
  std::vector<service::HistoryRow> history;
  std::optional<service::UpdatePackage> available;
};
BOOST_DESCRIBE_STRUCT(UpdatesAnswer, (), (current, history, available))

struct ApplyBody {
  // Taken from the client as it comes; Apply resolves it and checks it against the package folders
  // before opening it.
  std::string path;
};
BOOST_DESCRIBE_STRUCT(ApplyBody, (), (path))

struct RollbackBody {
  std::string pin;
};
BOOST_DESCRIBE_STRUCT(RollbackBody, (), (pin))

Handler updatesHandler(const Deps& deps) {
  // Updates is set only when the clinic edition is assembled. This test runs once, when the
  // handler is made, so Updates has to be in deps by then; the lambda keeps its own copy of deps.
  if (!deps.Updates) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      UpdatesAnswer out;
      out.current = deps.Version;
      out.history = deps.Updates->History(req.ctx);
      // Folders are tried in packageRoots order and the first package found ends the search, so
      // one under /media is offered ahead of one in the data folder.
      for (const auto& folder : service::packageRoots(deps.Config.DataDir))
        if ((out.available = deps.Updates->scanForPackage(req.ctx, folder))) break;
      return out;
    });
  };
}

// Failures that Apply names get 400 with wording of their own, and the rest go to the general
// respond. ErrOlder passes its text on because that carries the installed version.
void respondApply(Response& res, const std::exception& e, const Logger& log) {
  if (is(e, service::ErrNotGenuine)) return writeError(res, 400, "That update package is not genuine. It has not been applied.");
  if (is(e, service::ErrNotAPackage)) return writeError(res, 400, "That file is not a Sorvantile update package.");
  if (is(e, service::ErrOlder)) return writeError(res, 400, e.what());
  if (is(e, service::ErrBackupRequired))
    return writeError(res, 400, std::string("A backup is required first, and it failed: ") + e.what());
  respond(res, e, log);
}

Handler applyUpdateHandler(const Deps& deps) {
  if (!deps.Updates) return notBuilt;
  return [deps](Request& req, Response& res) {
    ApplyBody body;
    if (!readBody(req, res, body, "That could not be read.")) return;
    answer(
        res, deps.Logger,
        [&] { return deps.Updates->Apply(req.ctx, body.path, deps.Config.DBPath(), mustSession(req)->staff.id); },
        respondApply);
  };
}

void respondRollback(Response& res, const std::exception& e, const Logger& log) {
  if (is(e, service::ErrCannotRollBack))
    return writeError(res, 409, std::string("This cannot be rolled back: ") + e.what() + ".");
  respond(res, e, log);
}

Handler rollbackUpdateHandler(const Deps& deps) {
  if (!deps.Updates) return notBuilt;
  return [deps](Request& req, Response& res) {
    RollbackBody body;
    if (!readBody(req, res, body, "That could not be read.")) return;
    const auto* session = mustSession(req);
    // Judged before the PIN, so someone without the owner role gets 403 and Approve never runs for
    // them.
    const bool owner = std::any_of(session->roles.begin(), session->roles.end(),
                                   [](const permission::Held& h) { return h.key == "owner"; });
    if (!owner) return writeError(res, 403, "Only the owner can roll back an update.");
    try {
      // An open session does not suffice: the PIN is checked against the signed-in owner's own
      // staff id.
      deps.Auth->Approve(req.ctx, session->staff.id, body.pin, req.headers.get("User-Agent").value_or(""),
                         clientIP(deps, req));
    } catch (const Error& e) {
      // Tested ahead of the general refusal so that a lock-out keeps status 429 and its own text.
      if (is(e, auth::ErrLockedOut)) return writeError(res, 429, e.what());
      if (isRefusal(e)) return writeError(res, 403, "That PIN is not right. Rolling back needs your own PIN.");
      return respond(res, e, deps.Logger);
    }
    answer(
        res, deps.Logger,
        [&] { return deps.Updates->Rollback(req.ctx, session->staff.id, platform::programPath()); },
        respondRollback);
  };
}

}  // namespace

void addUpdateHandlers(Registry& r) {
  r.emplace("updatesHandler", updatesHandler);
  r.emplace("applyUpdateHandler", applyUpdateHandler);
  r.emplace("rollbackUpdateHandler", rollbackUpdateHandler);
}

}  // namespace sv::http
