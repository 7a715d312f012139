// The system page's routes: the backup state with the disk's figures, a backup taken by hand, and
// the backup folder. The two that write exist only in the clinic edition (the route table's
// offline-only section): the hosted server's database is not a file, and no clinic may make it
// create folders.
#include <optional>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/identity/setup.hpp"
#include "modules/setup/backups.hpp"
#include "modules/setup/handlers.hpp"
#include "realtime/hub.hpp"

namespace sv::http {

namespace {

struct SystemAnswer {
  service::BackupInfo backup;
  std::string dataDir;
  std::int64_t clients = 0;
  std::string version;
  std::string edition;
  std::optional<service::Storage> storage;  // null in the hosted edition
};
BOOST_DESCRIBE_STRUCT(SystemAnswer, (), (backup, dataDir, clients, version, edition, storage))

struct BackupDirBody {
  std::string dir;
};
BOOST_DESCRIBE_STRUCT(BackupDirBody, (), (dir))

struct PathAnswer {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(PathAnswer, (), (path))

Handler backupInfoHandler(const Deps& deps) {
  if (!deps.Backups) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      SystemAnswer out;
      out.backup = deps.Backups->Info(req.ctx, deps.Config.DBPath());
      out.dataDir = deps.Config.DataDir;
      if (deps.Hub) out.clients = static_cast<std::int64_t>(deps.Hub->CountIn(req.ctx.clinicId().value_or(0)));
      out.version = deps.Version;
      out.edition = std::string(config::name(deps.Config.Edition));
      if (!hosted(deps)) out.storage = deps.Backups->StorageUse(req.ctx, deps.Config.DataDir, deps.Config.DBPath());
      return out;
    });
  };
}

Handler runBackupHandler(const Deps& deps) {
  if (!deps.Backups) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      auto path = deps.Backups->Backup(req.ctx, deps.Config.DBPath(), deps.Config.DataDir, "manual",
                                       mustSession(req)->staff.id);
      return PathAnswer{path};
    });
  };
}

void respondBackupDir(Response& res, const std::exception& e, const Logger& log) {
  if (is(e, service::ErrBackupFolder)) return writeError(res, 400, "That folder cannot be written to. Is the drive plugged in?");
  respond(res, e, log);
}

Handler setBackupDirHandler(const Deps& deps) {
  if (!deps.Backups) return notBuilt;
  return [deps](Request& req, Response& res) {
    BackupDirBody body;
    if (!readBody(req, res, body, "That could not be read.")) return;
    answer(
        res, deps.Logger,
        [&] {
          deps.Backups->SetBackupDir(req.ctx, body.dir);
          return okAnswer{};
        },
        respondBackupDir);
  };
}

}  // namespace

void addBackupHandlers(Registry& r) {
  r.emplace("backupInfoHandler", backupInfoHandler);
  r.emplace("runBackupHandler", runBackupHandler);
  r.emplace("setBackupDirHandler", setBackupDirHandler);
}

}  // namespace sv::http
