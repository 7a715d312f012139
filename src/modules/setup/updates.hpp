#pragma once
// Signed program updates of the clinic edition. A package (".svup") is a zip holding
// "manifest.json" and the program "sorvantile"; the manifest's signed statement ties the program's
// SHA-256 and the version to the maker's key. Applying one takes a backup, stages the program in
// the data folder's updates folder with its manifest beside it and writes the marker "pending";
// the next start checks the staged file again and swaps it in (ApplyPendingUpdate). A roll-back
// stages the program the swap set aside and the pre-update backup, for the next two starts.
//
// Files of the updates folder: "sorvantile-<version>" (0755) and "sorvantile-<version>.manifest.json",
// "sorvantile-<version>-rollback", the marker "pending" (the path to install), and "failed" (what
// the start could not install, recorded once storage opens). Beside the running program:
// "<program>.new" while it is written, "<program>.previous" for the program it replaced and
// "<program>.previous.sha256", that program's digest when it was replaced.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

class Backups;
class UpdateVerifier;

inline const ErrorKind ErrNotAPackage{"that is not a Sorvantile update package"};
inline const ErrorKind ErrNotGenuine{"that update package is not genuine"};
inline const ErrorKind ErrOlder{"that package is older than what is installed"};
inline const ErrorKind ErrBackupRequired{"a backup is required before an update can be applied"};
inline const ErrorKind ErrCannotRollBack{"the previous version or its backup is not on this computer"};

struct Manifest {
  std::string version;
  Time builtAt{};
  std::vector<std::string> notes;
  std::string binarySha256;
  std::string signature;
};
BOOST_DESCRIBE_STRUCT(Manifest, (), (version, builtAt, notes, binarySha256, signature))

struct UpdatePackage {
  Manifest manifest;
  std::string path;
  std::int64_t sizeBytes = 0;
  std::string currentVersion;
  bool newer = false;
};
BOOST_DESCRIBE_STRUCT(UpdatePackage, (), (manifest, path, sizeBytes, currentVersion, newer))

struct HistoryRow {
  std::string version;
  std::string fromVersion;
  std::string appliedBy;
  std::string appliedAt;
  std::string result;
  std::string backupPath;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(HistoryRow, (), (version, fromVersion, appliedBy, appliedAt, result, backupPath, note))

struct InstalledUpdate {
  std::int64_t id = 0;
  std::string version;
  std::string fromVersion;
  std::string backupPath;
};
BOOST_DESCRIBE_STRUCT(InstalledUpdate, (), (id, version, fromVersion, backupPath))

struct RolledBack {
  std::string version;
  std::string backupPath;
};
BOOST_DESCRIBE_STRUCT(RolledBack, (), (version, backupPath))

// The bytes the signature covers: {"key","version","edition","issuedAt","expiresAt","fingerprint"}
// compact, texts escaped as every response of the server is, the times in UTC to the second.
std::string signedStatement(const Manifest& m);

// `builtAt` plus 100 calendar years; a 29 February that the later year lacks becomes 1 March.
Time hundredYearsOn(Time t);

// A manifest read from its text: not a package unless it is a manifest with a version that can
// name a file.
Manifest readManifest(std::string_view text);

// The signature test of a manifest: its statement signed under the key.
bool genuine(const UpdateVerifier& verifier, const Manifest& m);

// The inspection of a package at `path` against the running version: a zip with its manifest and
// program, the signature, and the program's digest, read in pieces.
UpdatePackage InspectPackage(const Ctx& ctx, const UpdateVerifier& verifier, const std::string& path,
                             const std::string& running);

// Where a package may be offered from: the removable drives' mount folders and the data folder.
std::vector<std::string> packageRoots(const std::string& dataDir);

class Updates {
 public:
  Updates(store::DB& db, const UpdateVerifier& verifier, Backups& backups, std::string version, std::string dataDir,
          Logger log);

  UpdatePackage Inspect(const Ctx& ctx, const std::string& path) const;
  // Only a package that the scan could offer: a *.svup file (links resolved) in one of the roots
  // or one folder below.
  UpdatePackage Apply(const Ctx& ctx, const std::string& path, const std::string& dbPath, std::int64_t staffId);
  std::vector<HistoryRow> History(const Ctx& ctx) const;
  // The first package in the folder, then one folder down, that passes Inspect.
  std::optional<UpdatePackage> scanForPackage(const Ctx& ctx, const std::string& folder) const;
  // `program` is the running program's path, links resolved.
  RolledBack Rollback(const Ctx& ctx, std::int64_t staffId, const std::string& program);
  // What an earlier start could not install, recorded as its update's failure; a failure to
  // record is logged and the note kept for the next start.
  void RecordFailedInstall(const Ctx& ctx);

  const std::string& folder() const { return folder_; }

 private:
  store::DB* db_;
  const UpdateVerifier* verifier_;
  Backups* backups_;
  std::string version_;
  std::string dataDir_;
  std::string folder_;
  std::vector<std::string> roots_;
  Logger log_;
  std::mutex staging_;  // one apply or roll-back at a time: they write the same files
};

// Replaces the running process by the program file, with the same arguments; returns only by
// throwing "starting the new version: %w".
using RestartFn = std::function<void(const std::string& program)>;

// At start, before anything opens: installs the program the marker names once it proves to be
// the staged update (its signed manifest) or the roll-back (the digest recorded when it was set
// aside), then restarts into it. Nothing to install, a blank marker or a missing staged file:
// returns. An error means the old program still runs; it is left in the updates folder as
// "failed" for RecordFailedInstall.
void ApplyPendingUpdate(const std::string& dataDir, const Logger& log, const UpdateVerifier& verifier,
                        const std::function<std::string()>& programPath, const RestartFn& restart);

}  // namespace sv::service
