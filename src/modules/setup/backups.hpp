#pragma once
// The clinic edition's backups: the archive taken by hand, daily and before an update, what the
// system page says of the newest one and of the disk, and the backup folder's setting.
//
// A backup counts only once it is whole: a snapshot of the database taken by SQLite's backup and
// passed by quick_check (never the live file, which other requests keep writing), the archive
// flushed to disk, passed by VerifyArchive, renamed into place and its folder flushed, and only
// then its row. One backup runs at a time in the process, so two never share a ".part" name.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "core/record.hpp"

namespace sv {
class Clock;
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

struct BackupInfo {
  std::string backupDir;
  Omit<std::string> lastPath;
  Omit<std::string> lastAt;  // as stored
  std::int64_t lastSizeBytes = 0;
  std::int64_t daysSince = -1;
  bool stale = true;
  std::int64_t databaseSizeBytes = 0;
};
BOOST_DESCRIBE_STRUCT(BackupInfo, (), (backupDir, lastPath, lastAt, lastSizeBytes, daysSince, stale, databaseSizeBytes))

struct BackupRow {
  std::string path;
  std::int64_t sizeBytes = 0;
  std::string createdAt;
};
BOOST_DESCRIBE_STRUCT(BackupRow, (), (path, sizeBytes, createdAt))

struct Storage {
  std::string dataDir;
  std::uint64_t diskTotal = 0;
  std::uint64_t diskFree = 0;
  std::int64_t dicomBytes = 0;
  std::int64_t dicomFiles = 0;
  std::int64_t previewBytes = 0;
  std::int64_t otherBytes = 0;
  std::int64_t databaseBytes = 0;
  std::int64_t lastBackupBytes = 0;
  Omit<std::string> backupDir;
  Optional<std::uint64_t> backupDirFree;  // left out when 0 (the folder's drive could not be read)
  bool lowSpace = false;
};
BOOST_DESCRIBE_STRUCT(Storage, (),
                      (dataDir, diskTotal, diskFree, dicomBytes, dicomFiles, previewBytes, otherBytes, databaseBytes,
                       lastBackupBytes, backupDir, backupDirFree, lowSpace))

// The warning: the data disk has less than a tenth free, or a backup folder whose drive could be
// read has less room than two of the newest backup. A disk that could not be read (total 0) never
// warns.
bool lowSpace(std::uint64_t diskTotal, std::uint64_t diskFree, bool backupDirSet, std::uint64_t backupDirFree,
              std::int64_t lastBackupBytes);

// Adds one file's size to the figures, by its path under lab-reports written with "/".
void countStored(Storage& s, std::string_view relative, std::int64_t bytes);

class Backups {
 public:
  Backups(store::DB& db, const Clock& clock, std::string version, Logger log);

  // The archive's path. Refusals: no folder set, a folder that cannot be written.
  std::string Backup(const Ctx& ctx, const std::string& dbPath, const std::string& dataDir, std::string_view reason,
                     std::optional<std::int64_t> takenBy);
  BackupInfo Info(const Ctx& ctx, const std::string& dbPath) const;
  void SetBackupDir(const Ctx& ctx, std::string_view folder);
  // Never fails: a figure that cannot be had is 0.
  Storage StorageUse(const Ctx& ctx, const std::string& dataDir, const std::string& dbPath) const;

 private:
  store::DB* db_;
  const Clock* clock_;
  std::string version_;
  Logger log_;
  std::mutex running_;  // one backup at a time: manual, daily and before an update share names
};

}  // namespace sv::service
