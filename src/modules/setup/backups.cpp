/*
 * Makes a backup archive and reports on backups and disk use. Backup checks its input, snapshots
 * the database, has the snapshot packed and verified under a temporary name, then renames it and
 * inserts a row. Info and StorageUse read the newest row back, the first for the backup's age, the
 * second to weigh its size against free space. The folder that SetBackupDir stores is read afresh
 * by each of them, so a change needs no restart.
 */
#include "modules/setup/backups.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/error.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "modules/setup/archive.hpp"
#include "modules/setup/clinic_setup.hpp"
#include "modules/setup/queries.hpp"
#include "platform/disk.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"
#include "store/sqlite/sqlite.hpp"

namespace sv::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view BackupDirKey = "storage.backup_dir";
constexpr std::string_view ArchivePrefix = "sorvantile-";
constexpr std::string_view PartMark = ".svbk.part";

// On an error file_size returns the largest unsigned value, so `ec` decides; a missing file and an
// empty one both give 0.
std::int64_t sizeOrZero(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

// What a backup killed half-way left in the folder: its archive's ".part" file, the zip library's
// rewrite of it and its database snapshot. Only run under the backup lock, so none is live.
void sweepParts(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto n = it->path().filename().string();
    // The mark matches names ending in ".svbk.part" or ".svbk.part.db" and longer ones, but not a
    // finished ".svbk". A failed removal does not end the walk, since the increment sets `ec`
    // anew.
    if (n.rfind(ArchivePrefix, 0) == 0 && n.find(PartMark) != std::string::npos) fs::remove(it->path(), ec);
  }
}

bool knownReason(std::string_view r) { return r == "manual" || r == "scheduled" || r == "pre_update"; }

}  // namespace

// With a total of 1000, 99 free warns and 100 does not. With 500 free on the backup drive, a last
// backup of 300 warns (500 < 600) and one of 250 does not. A zero for either figure skips that
// second test.
bool lowSpace(std::uint64_t diskTotal, std::uint64_t diskFree, bool backupDirSet, std::uint64_t backupDirFree,
              std::int64_t lastBackupBytes) {
  if (diskTotal == 0) return false;
  if (diskFree < diskTotal / 10) return true;
  return backupDirSet && backupDirFree > 0 && lastBackupBytes > 0 &&
         backupDirFree < 2 * static_cast<std::uint64_t>(lastBackupBytes);
}

// Previews are tested first because their paths also begin with "dicom/"; a ".dcm" among them adds
// to previewBytes and leaves dicomFiles alone.
void countStored(Storage& s, std::string_view relative, std::int64_t bytes) {
  auto ends = [&](std::string_view tail) {
    return relative.size() >= tail.size() && relative.substr(relative.size() - tail.size()) == tail;
  };
  if (relative.rfind("dicom/previews/", 0) == 0) {
    s.previewBytes += bytes;
  } else if (relative.rfind("dicom/", 0) == 0 && ends(".dcm")) {
    s.dicomBytes += bytes;
    ++s.dicomFiles;
  } else {
    s.otherBytes += bytes;
  }
}

// Only the addresses of `db` and `clock` are kept, so both must outlive this object.
Backups::Backups(store::DB& db, const Clock& clock, std::string version, Logger log)
    : db_(&db), clock_(&clock), version_(std::move(version)), log_(std::move(log)) {}

std::string Backups::Backup(const Ctx& ctx, const std::string& dbPath, const std::string& dataDir,
                            std::string_view reason, std::optional<std::int64_t> takenBy) {
  if (!knownReason(reason)) throw Error("no such backup reason: " + std::string(reason));
  const auto dir = std::string(trimSpace(store::getSetting(ctx, *db_, BackupDirKey).value_or("")));
  if (dir.empty()) throw refuse("no backup folder is set — choose one in Settings");
  // Held until return, and taken before the sweep, which would otherwise delete the part files of
  // a backup still being written.
  std::lock_guard lock(running_);
  checkWritable(dir);
  sweepParts(dir);

  // One reading of the clock serves both the file name and takenAt, so the two agree. 5 March
  // 2024, 07:09 local gives "sorvantile-2024-03-05-0709.svbk".
  const Time now = clock_->now();
  const auto p = localParts(now);
  const auto name = fmt::format("{}{:04}-{:02}-{:02}-{:02}{:02}.svbk", ArchivePrefix, p.year, p.month, p.day, p.hour,
                                p.minute);
  const auto path = (fs::path(dir) / name).string();
  const auto part = path + ".part";
  const auto snapshot = path + ".part.db";
  // Declared before the snapshot is taken, so a half-made one is also removed when a later step
  // throws. It holds a reference, so `snapshot` must be declared ahead of it.
  struct Remove {
    const std::string& file;
    ~Remove() {
      std::error_code ec;
      fs::remove(file, ec);
    }
  } dropSnapshot{snapshot};

  try {
    store::sqlite::Snapshot(dbPath, snapshot);
  } catch (const std::exception& e) {
    throw wrap(e, "preparing the database for backup");
  }
  ArchiveManifest m;
  m.version = version_;
  m.clinicName = orNone(ctx, log_, "reading the clinic's name", {AnyFault}, [&] { return store::ClinicName(ctx, *db_); })
                     .value_or("");
  m.takenAt = RFC3339(now, true);
  m.reason = std::string(reason);
  // `m` is passed by value: the database figures and file count are filled in on the callee's copy
  // and stay 0 here.
  writeArchive(part, snapshot, dataDir, m);
  try {
    // Checked while still under the part name, so a file that fails never appears as a finished
    // backup; messages use the final name.
    VerifyArchive(part, name);
    if (std::rename(part.c_str(), path.c_str()) != 0)
      throw Error(std::string("renaming it into place: ") + std::strerror(errno));
    syncFolder(dir);
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove(part, ec);
    throw wrap(e, "finishing the backup");
  }
  const auto size = sizeOrZero(path);
  std::optional<std::int64_t> by;
  // A zero or negative id is recorded as no taker.
  if (takenBy && *takenBy > 0) by = takenBy;
  try {
    db_->Exec(ctx, q::backup_insert, path, size, reason, by);
  } catch (const std::exception& e) {
    throw wrap(e, "recording the backup");
  }
  return path;
}

BackupInfo Backups::Info(const Ctx& ctx, const std::string& dbPath) const {
  BackupInfo out;
  out.backupDir = std::string(trimSpace(
      orNone(ctx, log_, "reading the backup folder", {AnyFault},
             [&] { return store::getSetting(ctx, *db_, BackupDirKey).value_or(""); }).value_or("")));
  out.databaseSizeBytes = sizeOrZero(dbPath);
  std::optional<BackupRow> last;
  try {
    last = db_->Maybe(ctx, q::backup_last);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the last backup");
  }
  // With no row the defaults stand: daysSince -1 and stale true. A stored time that cannot be
  // parsed leaves them too.
  if (!last) return out;
  out.lastPath = last->path;
  out.lastAt = last->createdAt;
  out.lastSizeBytes = last->sizeBytes;
  if (auto at = ParseSQLTime(last->createdAt)) {
    // Whole hours, then whole days: 23 hours gives 0 and is not stale, 47 hours gives 1 and is.
    out.daysSince = std::chrono::duration_cast<std::chrono::hours>(clock_->now() - *at).count() / 24;
    out.stale = out.daysSince > 0;
  }
  return out;
}

void Backups::SetBackupDir(const Ctx& ctx, std::string_view folder) {
  auto dir = trimSpace(folder);
  // An empty folder skips the check and is stored, which clears the setting; Backup then refuses
  // until one is chosen.
  if (!dir.empty()) checkWritable(dir);
  store::putSetting(ctx, *db_, BackupDirKey, dir);
}

Storage Backups::StorageUse(const Ctx& ctx, const std::string& dataDir, const std::string& dbPath) const {
  Storage s;
  s.dataDir = dataDir;
  auto disk = platform::diskSpace(dataDir);
  s.diskTotal = disk.total;
  s.diskFree = disk.free;
  s.databaseBytes = sizeOrZero(dbPath);
  const fs::path root = fs::path(dataDir) / "lab-reports";
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  // A missing lab-reports folder sets `ec` at once, leaving the sums at 0; an error while
  // advancing ends the walk with what was added so far.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code one;
    if (it->is_directory(one) || one) continue;
    auto bytes = it->file_size(one);
    if (one) continue;  // unreadable details: skipped, the walk goes on
    countStored(s, it->path().lexically_relative(root).generic_string(), static_cast<std::int64_t>(bytes));
  }
  auto last = orNone(ctx, log_, "reading the last backup", {AnyFault}, [&] { return db_->Maybe(ctx, q::backup_last); });
  // Two layers: the outer is empty when the read failed, the inner when there is no backup yet.
  if (last && *last) s.lastBackupBytes = (*last)->sizeBytes;
  s.backupDir = std::string(trimSpace(
      orNone(ctx, log_, "reading the backup folder", {AnyFault},
             [&] { return store::getSetting(ctx, *db_, BackupDirKey).value_or(""); }).value_or("")));
  std::uint64_t dirFree = 0;
  if (!s.backupDir.empty()) dirFree = platform::diskSpace(s.backupDir).free;
  if (dirFree > 0) s.backupDirFree = dirFree;
  s.lowSpace = lowSpace(s.diskTotal, s.diskFree, !s.backupDir.empty(), dirFree, s.lastBackupBytes);
  return s;
}

}  // namespace sv::service
