#pragma once
// The staged restore: a backup archive waits in the data folder's restore folder and the next
// start, before storage opens, puts it in place of the data folder, whole or not at all.
//
// The archive is unpacked into a new sibling folder ("<data>-restoring"), whose database must
// pass integrity_check; the server's secret.key (in no backup) is carried over so sealed secrets
// still open; a marker naming the set-aside folder is written; then the data folder is renamed
// to "<data>-replaced-YYYY-MM-DD-HHMM" and the sibling renamed in. A failure before the swap
// removes the sibling and leaves the data folder as it was. A start after a kill finishes a swap
// whose sibling has its marker and removes one that has none.

#include <string>
#include <string_view>

#include "core/log.hpp"
#include "core/time.hpp"
#include "modules/setup/archive.hpp"

struct zip;

namespace sv::service {

std::string StagedRestorePath(const std::string& dataDir);

struct Restored {
  ArchiveManifest manifest;
  std::string setAside;  // empty when the data folder held no database
};

// Restores `archive` over `dataDir`, naming the set-aside folder by `now`. Throws with the data
// folder unchanged.
Restored RestoreArchive(const std::string& archive, const std::string& dataDir, Time now);

// Writes entry `index` of the archive to `target` (0600, its folders 0700) and flushes it.
void extract(zip* archive, std::uint64_t index, const std::string& target);

// Copies the staged file to the working copy, flushed; a failure removes the copy.
void copyOut(const std::string& source, const std::string& destination);

// The rest of a restore a killed start left half done, then the staged restore if there is one.
// A failure is logged and thrown.
void ApplyPendingRestore(const std::string& dataDir, const Logger& log, Time now);

// Where an entry "files/<rest>" goes below the data folder, or empty when it is skipped: only
// the stored folders (lab-reports, branding), never a name with "..", a leading "/", a
// backslash, a drive letter or an empty part.
std::string restoredPath(std::string_view entry);

// "14 December 2026, 4:13 PM" in the local zone.
std::string restoreStamp(Time t);

}  // namespace sv::service
