/*
 * Finds, checks, stages and installs signed program packages, and stages the way back to the
 * previous version. The work is split by a restart: Apply and Rollback run in the live server and
 * only leave files in the updates folder, while ApplyPendingUpdate runs at the next start and
 * swaps the program. The two halves meet in the marker file, which names the staged program and is
 * written last. A refused install leaves a note that RecordFailedInstall moves into the database
 * once storage is open. Neither half relies on the other's checks: digests and signatures are
 * tested again before the swap.
 */
#include "modules/setup/updates.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <boost/json.hpp>

#include "core/ctx.hpp"
#include "core/json.hpp"
#include "core/none.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "modules/setup/archive.hpp"
#include "modules/setup/backups.hpp"
#include "modules/setup/queries.hpp"
#include "modules/setup/restore.hpp"
#include "modules/setup/verifier.hpp"
#include "modules/setup/versions.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace fs = std::filesystem;

namespace {

// Each entry is read up to a limit and cut there. The program is streamed, never held, so its
// limit only bounds the disk and time a hostile package can take: 1 GiB, room for a program built
// with debug information and sanitizers. A manifest is a few hundred bytes; one past a mebibyte
// is cut to JSON that does not read rather than held.
constexpr std::uint64_t EntryLimit = 1ull << 30;
constexpr std::size_t ManifestLimit = 1 << 20;
// A package holds two entries; a few more in folders are tolerated, a directory of thousands that
// the zip library would hold in memory is not.
constexpr std::uint64_t PackageEntries = 1000;
// For version 2.4.0 the updates folder holds sorvantile-2.4.0 and sorvantile-2.4.0.manifest.json;
// a roll-back to 2.3.0 is staged as sorvantile-2.3.0-rollback. ApplyPendingUpdate tells the two
// kinds apart by these names alone.
constexpr std::string_view StagedPrefix = "sorvantile-";
constexpr std::string_view RollbackSuffix = "-rollback";
constexpr std::string_view ManifestSuffix = ".manifest.json";
// Holds the full path of the staged program. While it exists the next start tries an install, and
// Rollback refuses to run.
constexpr std::string_view MarkerName = "pending";
constexpr std::string_view FailedName = "failed";

// Reads errno, so it must be called before any clean-up that could change it.
Error updSystemError(std::string_view what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

Error notAPackage() { return refuse(ErrNotAPackage, 400); }
Error notGenuine() { return refuse(ErrNotGenuine, 400); }
Error cannotRollBack(std::string_view why) {
  return Error(ErrCannotRollBack, fmt::format("{}: {}", ErrCannotRollBack.text, why)).asRefusal(409);
}

// Discards rather than closes, since packages are only read and there is nothing to write back.
struct UpdZipCloser {
  void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
struct UpdEntryCloser {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};

// The first entry whose last name component is `name`.
std::optional<zip_uint64_t> find(zip_t* z, std::string_view name) {
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (!raw) continue;
    std::string_view entry(raw);
    auto slash = entry.rfind('/');
    // Folders in front are ignored, so both "sorvantile" and "build/sorvantile" match
    // "sorvantile". With duplicates the first wins, and callers keep its index so that later reads
    // stay on that same entry.
    if ((slash == std::string_view::npos ? entry : entry.substr(slash + 1)) == name) return static_cast<zip_uint64_t>(i);
  }
  return std::nullopt;
}

// Hands the entry's bytes, up to `limit`, to `sink`; a failure to read is not a package.
void readEntry(zip_t* z, std::optional<zip_uint64_t> index, std::uint64_t limit, const Ctx* ctx,
               const std::function<void(const char*, std::size_t)>& sink) {
  if (!index) throw notAPackage();
  std::unique_ptr<zip_file_t, UpdEntryCloser> f(zip_fopen_index(z, *index, 0));
  if (!f) throw notAPackage();
  std::vector<char> buf(1 << 20);
  std::uint64_t taken = 0;
  // Reaching the limit ends the read without an error. A program cut this way is caught
  // afterwards, because its digest no longer matches the manifest.
  while (taken < limit) {
    // Checked once for each piece of up to 1 MiB, so a cancelled request stops in the middle of a
    // large program.
    if (ctx) ctx->check();
    const auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(buf.size(), limit - taken));
    zip_int64_t n = zip_fread(f.get(), buf.data(), want);
    if (n < 0) throw notAPackage();
    if (n == 0) break;
    sink(buf.data(), static_cast<std::size_t>(n));
    taken += static_cast<std::uint64_t>(n);
  }
}

std::string readAll(zip_t* z, std::optional<zip_uint64_t> index, std::size_t limit) {
  std::string out;
  readEntry(z, index, limit, nullptr, [&](const char* p, std::size_t n) { out.append(p, n); });
  return out;
}

// The fraction of a second is dropped by rounding down: 16:13:09.8 gives "16:13:09Z". The result
// goes into the signed statement, so a change of format makes existing signatures fail.
std::string utcSeconds(Time t) {
  using namespace std::chrono;
  const auto s = floor<seconds>(t);
  const auto day = floor<days>(s);
  const year_month_day ymd{day};
  const hh_mm_ss hms{s - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// A package whose manifest signature holds but whose program has not been read yet. `program` is
// an index into `zip` and means nothing with another handle; `manifestText` keeps the exact text
// for staging beside the program.
struct OpenedPackage {
  std::unique_ptr<zip_t, UpdZipCloser> zip;
  std::string manifestText;
  Manifest manifest;
  std::optional<zip_uint64_t> program;
};

// Steps 1 and 2 of the inspection: a zip with both entries, a manifest, and its signature.
OpenedPackage openPackage(const UpdateVerifier& verifier, const std::string& path) {
  // Counted before libzip opens the file: 1000 entries pass and 1001 are refused.
  if (zipEntries(path) > PackageEntries) throw notAPackage();
  int code = 0;
  OpenedPackage p;
  p.zip.reset(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!p.zip) throw notAPackage();
  auto manifest = find(p.zip.get(), "manifest.json");
  p.program = find(p.zip.get(), "sorvantile");
  if (!manifest || !p.program) throw notAPackage();
  p.manifestText = readAll(p.zip.get(), manifest, ManifestLimit);
  p.manifest = readManifest(p.manifestText);
  if (!genuine(verifier, p.manifest)) throw notGenuine();
  return p;
}

// Writes `text` as `path` (mode `mode`) through a file beside it renamed over it, so a reader
// never meets half of it.
void writeWhole(const fs::path& path, std::string_view text, mode_t mode) {
  // The temporary file sits in the same folder so that the rename stays on one file system and
  // replaces the old file in one step.
  const auto part = path.string() + ".part";
  {
    CloseFd f{::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode)};
    if (f.fd < 0) throw updSystemError(part);
    try {
      writeAll(f.fd, text.data(), text.size(), part);
      // The mode given to open is narrowed by the umask, so it is set again here. The sync comes
      // before the rename so that the final name does not reach the disk ahead of its contents.
      if (::fchmod(f.fd, mode) != 0 || ::fsync(f.fd) != 0) throw updSystemError(part);
    } catch (...) {
      std::error_code ec;
      fs::remove(part, ec);
      throw;
    }
  }
  if (std::rename(part.c_str(), path.c_str()) != 0) {
    // The error is built before the removal, which may overwrite errno.
    auto failure = updSystemError(path.string());
    std::error_code ec;
    fs::remove(part, ec);
    throw failure;
  }
}

void makeFolder(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(fmt::format("{}: {}", what, ec.message()));
  ::chmod(dir.c_str(), 0755);
}

// The file's digest, read in pieces.
std::string digestOf(const std::string& path) {
  CloseFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw updSystemError("reading " + path);
  Sha256 sha;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw updSystemError("reading " + path);
    if (n == 0) break;
    sha.add(buf.data(), static_cast<std::size_t>(n));
  }
  return sha.hex();
}

// Empty when the file cannot be opened, which includes a missing file and a symbolic link. A
// longer file is cut at `limit`, and a read error partway returns what was read so far.
std::optional<std::string> readSmall(const fs::path& path, std::size_t limit) {
  CloseFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (f.fd < 0) return std::nullopt;
  std::string out(limit, '\0');
  std::size_t have = 0;
  while (have < limit) {
    ssize_t n = ::read(f.fd, out.data() + have, limit - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

// The real path with links resolved; for a path that cannot be resolved, such as a missing folder,
// only the "." and ".." parts are tidied.
fs::path resolvedOr(const fs::path& p) {
  std::error_code ec;
  auto r = fs::canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

}  // namespace

// Keeps the time of day and moves the year. A 29 February whose hundredth year is no leap year
// rolls over: 29 February 2000 gives 28 February 2100 plus 29 - 28 = 1 day, so 1 March 2100.
Time hundredYearsOn(Time t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  auto ymd = year_month_day{day} + years{100};
  sys_days later;
  if (ymd.ok()) {
    later = sys_days{ymd};
  } else {
    const year_month_day_last last{ymd.year() / ymd.month() / std::chrono::last};
    later = sys_days{last} + days{unsigned(ymd.day()) - unsigned(last.day())};
  }
  return later + (t - day);
}

// Rebuilds the text that the signature covers. Key order, the fixed values and the date format are
// all part of it, so any edit here makes genuine packages fail. The digest enters exactly as the
// manifest spells it, letter case included.
std::string signedStatement(const Manifest& m) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("key");
  w.string(m.binarySha256);
  w.key("version");
  w.string(m.version);
  w.key("edition");
  w.string("update");
  w.key("issuedAt");
  w.string(utcSeconds(m.builtAt));
  w.key("expiresAt");
  w.string(utcSeconds(hundredYearsOn(m.builtAt)));
  w.key("fingerprint");
  w.string("");
  w.endObject();
  return out;
}

// Every failure, from broken JSON to an unfit version, leaves as ErrNotAPackage. Nothing is
// authenticated here; callers pass the result to genuine.
Manifest readManifest(std::string_view text) {
  Manifest m;
  try {
    auto j = json::parseFirst(text, ManifestLimit);
    const auto* obj = j.if_object();
    const auto* built = obj ? json::detail::findMember(*obj, "builtAt") : nullptr;
    // Checked by hand because the signed statement needs a build time that the manifest really
    // gave.
    if (!built || !built->is_string()) throw notAPackage();
    json::read(j, m);
  } catch (const std::exception&) {
    throw notAPackage();
  }
  // The version names the staged file: it must be a plain name.
  const auto& v = m.version;
  // The explicit length 3 keeps the NUL in the set of refused characters; without it the literal
  // would end before the NUL.
  if (v.empty() || v.size() > 64 || v == "." || v == ".." || v.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    throw notAPackage();
  return m;
}

// False as well when the digest or signature is empty or the signature is not valid base64, so
// callers have one answer to handle.
bool genuine(const UpdateVerifier& verifier, const Manifest& m) {
  if (m.binarySha256.empty() || m.signature.empty()) return false;
  auto sig = decodeBase64(m.signature);
  return sig && verifier.Verify(signedStatement(m), *sig);
}

std::vector<std::string> packageRoots(const std::string& dataDir) { return {"/media", "/mnt", "/run/media", dataDir}; }

// The database, verifier and backups are held by pointer and must outlive this object. folder_ and
// roots_ are built from the member dataDir_, not the moved-from parameter, so the class has to
// declare dataDir_ before them.
Updates::Updates(store::DB& db, const UpdateVerifier& verifier, Backups& backups, std::string version,
                 std::string dataDir, Logger log)
    : db_(&db),
      verifier_(&verifier),
      backups_(&backups),
      version_(std::move(version)),
      dataDir_(std::move(dataDir)),
      folder_((fs::path(dataDir_) / "updates").string()),
      roots_(packageRoots(dataDir_)),
      log_(std::move(log)) {}

namespace {

// Step 3 of the inspection: the program entry, read through the digest, is the one signed for.
void checkProgram(const Ctx& ctx, const OpenedPackage& p) {
  Sha256 sha;
  readEntry(p.zip.get(), p.program, EntryLimit, &ctx, [&](const char* b, std::size_t n) { sha.add(b, n); });
  // Compared without regard to letter case, as the manifest may spell its hex digits either way.
  if (!equalFold(sha.hex(), p.manifest.binarySha256)) throw notGenuine();
}

UpdatePackage answerOf(Manifest m, const std::string& path, const std::string& running) {
  UpdatePackage out;
  out.manifest = std::move(m);
  out.path = path;
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // A size that cannot be read is reported as 0 and does not fail the inspection.
  out.sizeBytes = ec ? 0 : static_cast<std::int64_t>(size);
  out.currentVersion = running;
  out.newer = version::newer(out.manifest.version, running);
  return out;
}

}  // namespace

// Checks the signature first, as it is cheap, and only then reads the whole program for its
// digest. An older package passes too, with `newer` false; refusing it is left to Apply.
UpdatePackage InspectPackage(const Ctx& ctx, const UpdateVerifier& verifier, const std::string& path,
                             const std::string& running) {
  auto p = openPackage(verifier, path);
  checkProgram(ctx, p);
  return answerOf(std::move(p.manifest), path, running);
}

UpdatePackage Updates::Inspect(const Ctx& ctx, const std::string& path) const {
  return InspectPackage(ctx, *verifier_, path, version_);
}

UpdatePackage Updates::Apply(const Ctx& ctx, const std::string& path, const std::string& dbPath, std::int64_t staffId) {
  // Only what the scan could have offered: the client names a path, not any file on the computer.
  std::error_code ec;
  // Links are resolved first, so a link placed in an offered folder is judged by where it leads.
  const auto resolved = fs::canonical(path, ec);
  if (ec || resolved.extension() != ".svup" || !fs::is_regular_file(resolved, ec)) throw notAPackage();
  const auto parent = resolved.parent_path();
  // The same reach as scanForPackage, a root or one folder below it: /media/usb/a.svup passes,
  // /media/x/usb/a.svup does not.
  const bool offered = std::any_of(roots_.begin(), roots_.end(), [&](const std::string& root) {
    const auto r = resolvedOr(root);
    return parent == r || parent.parent_path() == r;
  });
  if (!offered) throw notAPackage();

  auto p = openPackage(*verifier_, resolved.string());
  checkProgram(ctx, p);
  // Taken after the long read of the package. Rollback holds the same lock, so the two cannot
  // interleave their writes to the marker and the staged files.
  std::lock_guard lock(staging_);
  if (!version::newer(p.manifest.version, version_))
    throw Error(ErrOlder, fmt::format("{}: {} is installed", ErrOlder.text, version_)).asRefusal(400);
  std::string backup;
  try {
    // Comes before anything is staged, so a failed backup leaves no update behind. The returned
    // path is stored with the update and is what Rollback later restores.
    backup = backups_->Backup(ctx, dbPath, dataDir_, "pre_update", staffId);
  } catch (const std::exception& e) {
    throw Error(ErrBackupRequired, fmt::format("{}: {}", ErrBackupRequired.text, e.what())).asRefusal(400);
  }
  const fs::path folder(folder_);
  makeFolder(folder, "preparing the update folder");

  const auto staged = folder / (std::string(StagedPrefix) + p.manifest.version);
  const auto part = staged.string() + ".part";
  auto dropPart = [&] { fs::remove(part, ec); };
  try {
    CloseFd out{::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755)};
    if (out.fd < 0) throw updSystemError(part);
    // The program goes through the digest into the file in pieces: it is never held whole.
    Sha256 sha;
    readEntry(p.zip.get(), p.program, EntryLimit, &ctx, [&](const char* b, std::size_t n) {
      sha.add(b, n);
      writeAll(out.fd, b, n, part);
    });
    if (::fchmod(out.fd, 0755) != 0 || ::fsync(out.fd) != 0) throw updSystemError(part);
    // The digest is taken again over the bytes actually written, since the package, perhaps on a
    // removable drive, may have changed after checkProgram read it.
    if (!equalFold(sha.hex(), p.manifest.binarySha256)) throw notGenuine();
    // The signed manifest goes beside it, so that the start can check the file again.
    writeWhole(staged.string() + std::string(ManifestSuffix), p.manifestText, 0644);
    // Last of the staging steps, so the program gets its final name only once it is checked,
    // synced and has its manifest beside it.
    if (std::rename(part.c_str(), staged.c_str()) != 0) throw updSystemError(staged.string());
  } catch (const std::exception& e) {
    dropPart();
    if (is(e, ErrNotGenuine)) throw;
    throw wrap(e, "staging the update");
  }
  try {
    // From here the next start will install the update. The folder is then synced so that the new
    // names survive a power cut.
    writeWhole(folder / MarkerName, staged.string(), 0644);
    syncFolder(folder.string());
  } catch (const std::exception& e) {
    throw wrap(e, "marking the update pending");
  }
  std::string notes;
  // Notes "A" and "B" are stored as "A; B".
  for (const auto& n : p.manifest.notes) notes += (notes.empty() ? "" : "; ") + n;
  try {
    // A staff id of zero or below is stored as null.
    db_->Exec(ctx, q::update_insert, p.manifest.version, version_, staffId > 0 ? std::optional(staffId) : std::nullopt,
              backup, notes);
  } catch (const std::exception& e) {
    // Unrecorded, it is not installed either: a roll-back could not find it.
    fs::remove(folder / MarkerName, ec);
    throw wrap(e, "recording the update");
  }
  return answerOf(std::move(p.manifest), resolved.string(), version_);
}

std::vector<HistoryRow> Updates::History(const Ctx& ctx) const {
  try {
    return db_->All(ctx, q::update_history);
  } catch (const std::exception& e) {
    throw wrap(e, "reading update history");
  }
}

// Files directly in the folder come first, then those one level down, each group in name order.
// The first package that passes inspection is returned, even if it is not newer than the running
// version. Each candidate with a valid manifest has its whole program read, so a scan can take a
// while on slow media. A folder that cannot be read counts as empty.
std::optional<UpdatePackage> Updates::scanForPackage(const Ctx& ctx, const std::string& folder) const {
  auto svups = [](const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".svup") out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto candidates = svups(folder);
  std::vector<fs::path> below;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) below.push_back(it->path());
  std::sort(below.begin(), below.end());
  for (const auto& dir : below)
    for (auto& f : svups(dir)) candidates.push_back(std::move(f));
  for (const auto& c : candidates) {
    if (!fs::exists(c, ec) || fs::is_directory(c, ec)) continue;
    try {
      return Inspect(ctx, c.string());
    } catch (const std::exception& e) {
      // A damaged or foreign package is passed over, but a cancelled or timed-out request must end
      // the scan.
      if (is(e, ErrCanceled) || is(e, ErrDeadlineExceeded)) throw;
    }
  }
  return std::nullopt;
}

// Stages two things for the next start: the previous program and the backup taken before the
// update. The database goes back to that backup, so what was entered since the update is no longer
// in the live clinic. The checks come first, and the marker is written only when both files are in
// place.
RolledBack Updates::Rollback(const Ctx& ctx, std::int64_t, const std::string& program) {
  const fs::path folder(folder_);
  std::lock_guard lock(staging_);
  std::error_code ec;
  if (fs::exists(folder / MarkerName, ec)) throw cannotRollBack("an update is waiting for Sorvantile to restart — restart first");
  std::optional<InstalledUpdate> row;
  try {
    row = db_->Maybe(ctx, q::update_last_installed);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the last update");
  }
  if (!row) throw wrap(Error(ErrNotFound), "nothing to roll back");
  // The .previous file and the backup belong to the last recorded update, so they fit only while
  // the version it installed is the one running.
  if (row->version != version_)
    throw cannotRollBack(fmt::format("version {} is running, not {} that the last update installed", version_, row->version));
  const auto previous = program + ".previous";
  const auto previousName = fs::path(previous).filename().string();
  if (!fs::exists(previous, ec)) throw cannotRollBack("no " + previousName);
  if (!fs::exists(row->backupPath, ec)) throw cannotRollBack(fmt::format("the backup {} is missing", row->backupPath));
  try {
    // The whole backup is verified now, while the clinic still works, rather than at the restart
    // that depends on it.
    VerifyArchive(row->backupPath, {}, &ctx);
  } catch (const std::exception& e) {
    if (is(e, ErrCanceled) || is(e, ErrDeadlineExceeded)) throw;
    throw cannotRollBack(e.what());
  }
  // The digest ApplyPendingUpdate wrote at the swap; 128 bytes leave room for its 64 hex digits
  // and the newline. A missing record is refused below.
  const auto recorded = readSmall(previous + ".sha256", 128);

  makeFolder(folder, "preparing the update folder");
  const auto staged = (folder / (std::string(StagedPrefix) + row->fromVersion + std::string(RollbackSuffix))).string();
  Sha256 sha;
  try {
    // Hashed while being copied, so the digest describes the staged copy and not an earlier
    // reading of the source.
    copyPrivate(previous, staged, "reading " + previousName, "writing " + staged, 0755, &sha);
  } catch (const std::exception& e) {
    throw wrap(e, "staging the previous version");
  }
  // Only the program the swap set aside, as it was then.
  if (!recorded || !equalFold(trimSpace(*recorded), sha.hex())) {
    fs::remove(staged, ec);
    throw cannotRollBack(previousName + " is not the program the update replaced");
  }
  // The path where ApplyPendingRestore looks. It has to be filled before the marker is written, or
  // a restart in between could bring back the old program without its matching data.
  const auto restore = StagedRestorePath(dataDir_);
  try {
    makeFolder(fs::path(restore).parent_path(), "preparing the restore");
    copyPrivate(row->backupPath, restore, "reading " + row->backupPath, "writing " + restore);
  } catch (const std::exception& e) {
    fs::remove(staged, ec);
    throw wrap(e, "staging the backup");
  }
  try {
    writeWhole(folder / MarkerName, staged, 0644);
    syncFolder(folder.string());
  } catch (const std::exception& e) {
    fs::remove(staged, ec);
    fs::remove(restore, ec);
    throw wrap(e, "marking the rollback pending");
  }
  try {
    db_->Exec(ctx, q::update_rolled_back, row->id);
  } catch (const std::exception& e) {
    throw wrap(e, "recording the rollback");
  }
  return {row->fromVersion, row->backupPath};
}

namespace {

// The JSON note in the "failed" file. It carries a refusal from the start, when storage is not
// open yet, to RecordFailedInstall.
struct FailedInstall {
  std::string version;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(FailedInstall, (), (version, error))

}  // namespace

void Updates::RecordFailedInstall(const Ctx& ctx) {
  const auto path = fs::path(folder_) / FailedName;
  auto text = readSmall(path, 64 << 10);
  if (!text) return;
  alsoTry(log_, "could not record the update that did not install", [&] {
    FailedInstall f;
    json::decode(*text, f);
    db_->Exec(ctx, q::update_failed, f.error, f.version);
    std::error_code ec;
    // Removed only after the database has taken the record; if that fails the note stays for the
    // next start.
    fs::remove(path, ec);
  });
}

// Does nothing without a marker. Otherwise it checks the staged program, swaps it with the running
// one and restarts into it. A refusal throws after clearing the marker, so the following start is
// not held up by the same update.
void ApplyPendingUpdate(const std::string& dataDir, const Logger& log, const UpdateVerifier& verifier,
                        const std::function<std::string()>& programPath, const RestartFn& restart) {
  const auto folder = fs::path(dataDir) / "updates";
  const auto marker = folder / MarkerName;
  auto text = readSmall(marker, 4096);
  if (!text) return;
  std::error_code ec;
  const std::string named(trimSpace(*text));
  if (named.empty()) {
    if (!fs::remove(marker, ec) && ec) throw Error("clearing the update marker: " + ec.message());
    return;
  }
  std::string program = programPath();  // its failure says what it was finding
  try {
    // Resolved so that the renames below act on the real program file and not on a link to it.
    program = fs::canonical(program).string();
  } catch (const std::exception& e) {
    throw wrap(e, "finding the running program");
  }
  const fs::path staged(named);
  const auto name = staged.filename().string();
  // Whatever follows installs nothing the marker names unless it proves itself: a refusal clears
  // the marker and leaves the reason for the update's record.
  auto refused = [&](const std::string& why) {
    fs::remove(marker, ec);
    // Takes the version back out of the file name: sorvantile-2.3.0-rollback gives 2.3.0. A name
    // without the prefix is noted whole.
    auto version = name.rfind(StagedPrefix, 0) == 0 ? name.substr(StagedPrefix.size()) : name;
    if (version.ends_with(RollbackSuffix)) version.resize(version.size() - RollbackSuffix.size());
    alsoTry(log, "could not note the update that did not install",
            [&] { writeWhole(folder / FailedName, json::encode(FailedInstall{version, why}), 0644); });
    return Error(why);
  };
  if (resolvedOr(staged.parent_path()) != resolvedOr(folder))
    throw refused(fmt::format("the update marker names {}, which is not in the update folder", named));
  if (name.rfind(StagedPrefix, 0) != 0 || name.ends_with(ManifestSuffix) || name.ends_with(".part"))
    throw refused(fmt::format("the update marker names {}, which is not a staged program", named));
  // Looks at the name itself without following links, so a link is refused below as not being a
  // plain file.
  const auto status = fs::symlink_status(staged, ec);
  if (ec || !fs::exists(status)) {
    // Unlike the refusals, a missing file lets the start go on with the current program and leaves
    // no failure note.
    log.warn("a staged update is missing; ignoring it", {{"path", named}});
    if (!fs::remove(marker, ec) && ec) throw Error("clearing the update marker: " + ec.message());
    return;
  }
  if (!fs::is_regular_file(status)) throw refused(fmt::format("the staged update {} is not a plain file", named));

  std::string expected;
  // A roll-back has no manifest beside it. Its proof is the digest recorded when that program was
  // set aside.
  if (name.ends_with(RollbackSuffix)) {
    auto recorded = readSmall(program + ".previous.sha256", 128);
    if (!recorded) throw refused("no digest was recorded for the previous version");
    expected = asciiLower(trimSpace(*recorded));
  } else {
    Manifest m;
    try {
      auto manifestText = readSmall(named + std::string(ManifestSuffix), ManifestLimit + 1);
      if (!manifestText) throw notAPackage();
      m = readManifest(*manifestText);
    } catch (const std::exception&) {
      throw refused(fmt::format("the staged update {} has no readable manifest beside it", named));
    }
    // The version must also match the file name, so a genuine manifest of one version cannot vouch
    // for a file staged as another.
    if (!genuine(verifier, m) || name != std::string(StagedPrefix) + m.version)
      throw refused(fmt::format("the manifest beside the staged update {} is not genuine", named));
    expected = asciiLower(m.binarySha256);
  }

  // The new program is written beside the running one and checked as it is written.
  const auto fresh = program + ".new";
  // Both names lie beside the program, which keeps the renames on one file system. Only one
  // earlier version is kept: each swap replaces the last .previous.
  const auto previous = program + ".previous";
  Sha256 sha;
  try {
    copyPrivate(named, fresh, "reading " + named, "writing " + fresh, 0755, &sha);
  } catch (const std::exception& e) {
    throw refused(wrap(e, "writing the new version").what());
  }
  // An exact comparison, which is why the expected digest was put in lower case above. The running
  // program has not been touched yet.
  if (sha.hex() != expected) {
    fs::remove(fresh, ec);
    throw refused(fmt::format("the staged update {} is not the program that was applied", named));
  }
  std::string replaced;
  try {
    // Taken before the renames, while the running program is still at its own path.
    replaced = digestOf(program);
  } catch (const std::exception& e) {
    fs::remove(fresh, ec);
    throw refused(wrap(e, "writing the new version").what());
  }
  // A failure here does not stop the install: the next rename replaces the program directly, and
  // no digest is recorded for a roll-back.
  const bool setAside = std::rename(program.c_str(), previous.c_str()) == 0;
  if (std::rename(fresh.c_str(), program.c_str()) != 0) {
    auto failure = updSystemError("installing the new version");
    // Puts the old program back under its own name, so that a failed install still leaves
    // something to start.
    if (setAside) std::rename(previous.c_str(), program.c_str());
    fs::remove(fresh, ec);
    throw refused(failure.what());
  }
  // The digest of what was set aside, for a roll-back to check; none when nothing was.
  alsoTry(log, "could not record the previous version's digest", [&] {
    if (setAside)
      writeWhole(previous + ".sha256", replaced + "\n", 0644);
    else
      fs::remove(previous + ".sha256", ec);
    syncFolder(fs::path(program).parent_path().string());
  });
  // Only a warning, since the new program is already in place and refusing now would undo nothing.
  if (!fs::remove(marker, ec) && ec) log.warn("could not clear the update marker", {{"error", ec.message()}});
  log.info("update installed; restarting into the new version", {{"path", program}});
  restart(program);
}

}  // namespace sv::service
