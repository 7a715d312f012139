// Set-up: the clinic edition's first-run set-up, the hosted edition's sign-up, the daily
// usage check-in with the notice of a newer release, backups, the staged restore and the signed
// program updates.
#include "assembly/assembly.hpp"
#include "core/ctx.hpp"
#include "http/profile.hpp"
#include "modules/setup/backups.hpp"
#include "modules/setup/checkins.hpp"
#include "modules/setup/clinic_setup.hpp"
#include "modules/setup/handlers.hpp"
#include "modules/setup/queries.hpp"
#include "modules/setup/restore.hpp"
#include "modules/setup/start.hpp"
#include "modules/setup/updates.hpp"
#include "modules/setup/verifier.hpp"
#include "platform/run.hpp"
#include "store/db.hpp"

namespace sv::modules::setup {

namespace {

// The hourly loop's view of the check-in.
class CheckinLoop final : public app::Checkins {
 public:
  explicit CheckinLoop(const service::Checkins& checkins) : checkins_(checkins) {}
  int Due(const Ctx& ctx, Time now) override { return checkins_.Due(ctx, now) ? 1 : 0; }

 private:
  const service::Checkins& checkins_;
};

// The release on offer, from the check-in's kept notice.
class UpdatePart final : public http::ProfilePart {
 public:
  explicit UpdatePart(const service::Checkins& checkins)
      : ProfilePart(service::q::checkin_kept_notice, 1, "could not read whether an update is out"),
        checkins_(checkins) {}
  bool Asked(const http::ProfileAsk& ask) const override { return ask.update; }
  void Read(const Ctx& ctx, const store::Rows& row, int first, http::Profile& out) const override {
    auto u = checkins_.Available(ctx, row.get<std::optional<std::string>>(first).value_or(""));
    if (u) out.update = http::UpdateOffer{u->version, u->released, u->notes, u->page};
  }

 private:
  const service::Checkins& checkins_;
};

// Housekeeping's view of the backups: the daily backup's turn and the backup itself.
class BackupLoop final : public app::Backups {
 public:
  explicit BackupLoop(service::Backups& backups) : backups_(backups) {}
  app::BackupState BackupInfo(const Ctx& ctx, const std::string& dbPath) override {
    auto info = backups_.Info(ctx, dbPath);
    return {info.backupDir, info.lastAt};
  }
  std::string Backup(const Ctx& ctx, const std::string& dbPath, const std::string& dataDir, std::string_view reason,
                     std::optional<std::int64_t> takenBy) override {
    return backups_.Backup(ctx, dbPath, dataDir, reason, takenBy);
  }

 private:
  service::Backups& backups_;
};

std::string orMakers(const std::string& set, std::string_view makers) { return set.empty() ? std::string(makers) : set; }

}  // namespace

void assemble(app::Assembly& a) {
  const bool hosted = a.config.Edition == config::Edition::SaaS;
  a.deps.Setup = &a.make<service::ClinicSetup>(a.db, a.clock, a.config.DataDir, hosted, a.log);
  auto& backups = a.make<service::Backups>(a.db, a.clock, a.deps.Version, a.log);
  a.deps.Backups = &backups;
  // A key that does not load stops the start in either edition.
  auto& verifier = a.make<service::UpdateVerifier>(a.updateKey);
  // Only a clinic's own server checks in, takes backups and installs updates; the hosted edition
  // is the maker's.
  if (hosted) return;
  auto& updates = a.make<service::Updates>(a.db, verifier, backups, a.deps.Version, a.config.DataDir, a.log);
  updates.RecordFailedInstall(Ctx());
  a.deps.Updates = &updates;
  a.ports.Setup = &a.make<BackupLoop>(backups);
  auto& checkins = a.make<service::Checkins>(
      a.db, a.deps.Version, std::string(config::name(a.config.Edition)),
      service::CheckinAddresses{orMakers(a.config.CheckinURL, service::MakersCheckinURL),
                                orMakers(a.config.CheckinWebsite, service::MakersWebsite),
                                orMakers(a.config.UpdateNoticeURL, service::MakersNoticeURL)},
      a.log);
  a.deps.Checkins = &checkins;
  a.ports.Checkins = &a.make<CheckinLoop>(checkins);
  http::addProfilePart(a.deps, std::make_shared<UpdatePart>(checkins));
}

void StartSteps::ApplyPendingUpdate(const std::string& dataDir, const Logger& log) {
  service::ApplyPendingUpdate(dataDir, log, verifier_, platform::programPath, platform::restartInto);
}

void StartSteps::ApplyPendingRestore(const std::string& dataDir, const Logger& log) {
  service::ApplyPendingRestore(dataDir, log, systemClock.now());
}

void addHandlers(http::Registry& r) {
  http::addSetupHandlers(r);
  http::addSignUpHandlers(r);
  http::addCheckinHandlers(r);
  http::addBackupHandlers(r);
  http::addRestoreHandlers(r);
  http::addUpdateHandlers(r);
}

}  // namespace sv::modules::setup
