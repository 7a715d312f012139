#pragma once
// The backup archive (".svbk"): a zip of the database ("sorvantile.db"), the stored files of the
// data folder's lab-reports and branding folders ("files/<folder>/..."), and "manifest.json" last.
// Every entry is deflated and carries DOS time zero, so an archive says nothing of when its files
// were made beyond the manifest. Read back by the staged restore and the update roll-back.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/record.hpp"

struct zip;
struct evp_md_ctx_st;

namespace sv {
class Ctx;
}

namespace sv::service {

struct ArchiveManifest {
  std::string version;
  std::string clinicName;
  std::string takenAt;  // RFC 3339 with the fraction and the local offset
  std::string reason;   // "manual", "scheduled" or "pre_update"
  std::int64_t databaseBytes = 0;
  std::string databaseSha256;  // lower-case hex; empty is accepted unchecked
  std::int64_t fileCount = 0;
};
BOOST_DESCRIBE_STRUCT(ArchiveManifest, (), (version, clinicName, takenAt, reason, databaseBytes, databaseSha256, fileCount))

inline const ErrorKind ErrDamagedBackup{"this backup is damaged: the database does not match its own checksum"};

// The manifest's text: its members in order, two-space indented.
std::string manifestText(const ArchiveManifest& m);

// A SHA-256 fed in pieces; hex() ends it with the lower-case digest.
class Sha256 {
 public:
  Sha256();
  void add(const void* data, std::size_t n);
  std::string hex();

 private:
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> ctx_;
};

// The entries a zip file's end record claims, read before the zip library takes in its whole
// directory; 0 when it has no end record.
std::uint64_t zipEntries(const std::string& path);

struct AddedFile {
  std::string sha256;  // lower-case hex
  std::int64_t bytes = 0;
};

// Adds `source` as `entry`, deflated (level 1: a clinic's scans do not shrink much further, and
// a backup should not hold the disk for long) with time zero. The bytes are read once here for
// the digest; the archive takes exactly that many when it is written.
AddedFile addFile(zip* archive, const std::string& source, const std::string& entry);

// Writes the archive to `part` (created 0600): the database file `database` (a snapshot the caller
// made) as "sorvantile.db", the data folder's stored files, then the manifest, whose database
// figures and file count are filled in here. The archive is complete, flushed to disk, when this
// returns; a failure removes `part` and every file the zip library left beside it.
void writeArchive(const std::string& part, const std::string& database, const std::string& dataDir,
                  ArchiveManifest manifest);

// The cheap test that a file is a backup: it opens as a zip with a readable manifest and a
// database entry. Messages name the file by `name` (its base name when empty).
ArchiveManifest ReadArchiveManifest(const std::string& path, std::string_view name = {});
// ReadArchiveManifest, then the database entry read whole (its CRC-32 checked by the zip reader)
// and its SHA-256 compared with the manifest's; stopped when `ctx` ends. An archive of more entries
// than a backup holds is refused before its directory is read.
ArchiveManifest VerifyArchive(const std::string& path, std::string_view name = {}, const Ctx* ctx = nullptr);

// Where the bytes of an entry go as it is inflated.
using EntrySink = std::function<void(const char*, std::size_t)>;
// Inflates the database entry of `archive` (the first of that name) to its end, each chunk handed
// to `sink`, and throws ErrDamagedBackup when its SHA-256 is not `m`'s. The sink has had every
// byte by then: a caller that writes them must discard what it wrote on a throw.
void readDatabase(zip* archive, const ArchiveManifest& m, const EntrySink& sink, const Ctx* ctx = nullptr);

// Copies `source` to `destination` (created or replaced with `mode`, never through a link) and
// flushes it to disk; a failed copy removes the destination. The bytes copied, each also fed to
// `digest` when one is given. `reading` and `writing` begin the messages of a failure on either
// side; copyFile's are the backup's.
std::int64_t copyPrivate(const std::string& source, const std::string& destination, std::string_view reading,
                         std::string_view writing, mode_t mode = 0600, Sha256* digest = nullptr);
std::int64_t copyFile(const std::string& source, const std::string& destination);

// Every one of the `n` bytes written to `fd`, or "<what>: <the system's reason>".
void writeAll(int fd, const char* data, std::size_t n, std::string_view what);

// Flushes a folder's entries (a rename or a new file in it) to disk; a failure is thrown.
void syncFolder(const std::string& folder);

// A file descriptor closed when it goes out of scope; -1 holds none.
struct CloseFd {
  int fd = -1;
  ~CloseFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace sv::service
