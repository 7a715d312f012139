/*
 * Opens the edition's database and looks after the first owner's one-time PIN. On an empty staff
 * table, bootstrapOwner stores the PIN's hash in a row and the PIN itself in a file, then returns
 * the owner's id. firstOwnerPINKeeper takes that id, or finds the owner again from a file left by
 * an earlier start, and returns the hook that deletes the file. So bootstrapOwner has to run
 * before the keeper is made.
 */
#include "app/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "auth/auth.hpp"
#include "core/ctx.hpp"
#include "core/error.hpp"
#include "core/random.hpp"
#include "store/db.hpp"
#include "store/postgres/postgres.hpp"
#include "store/sqlite/sqlite.hpp"

namespace sv::app {

namespace {

std::string pinPath(const std::string& dataDir) {
  return (std::filesystem::path(dataDir) / FirstOwnerPINFile).string();
}

// Written beside its place and renamed into it, so that the file is whole or absent.
void writePINFile(const std::string& path, std::string_view pin) {
  std::string tmp = path + ".tmp";
  // O_NOFOLLOW refuses a symbolic link at the temporary name, and O_TRUNC clears what an
  // interrupted write may have left there.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw errorf("writing {}: {}", path, std::strerror(errno));
  std::string text = std::string(pin) + "\n";
  // The mode given to open applies only when the file is created, so fchmod also covers a leftover
  // one. A short write counts as failure, and fsync puts the contents on disk before the rename
  // makes them visible.
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  // Kept now because the close and unlink below may overwrite errno.
  int err = errno;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    throw errorf("writing {}: {}", path, std::strerror(err));
  }
}

// A file kept from an earlier start may have been copied or restored with wider rights: made
// readable by the server's user only again, as the database file is.
void tightenPINFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Checking and changing through the descriptor keeps both on the same file. Mode 0644 masked
  // with 077 leaves 044, so it is narrowed to 0600; 0600 leaves 0 and is not touched.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077)) ::fchmod(fd, 0600);
  ::close(fd);
}

void removePINFile(const std::string& path, const Logger& log, std::string_view why) {
  // A file that is already gone is no problem and is passed over silently, so calling this again
  // does no harm.
  if (::unlink(path.c_str()) == 0)
    log.info(why, {{"file", path}});
  else if (errno != ENOENT)
    log.warn("could not remove the first owner's PIN file", {{"file", path}, {"error", std::strerror(errno)}});
}

}  // namespace

Storage openStorage(const Ctx& ctx, const Logger& log, const config::Config& cfg) {
  if (cfg.Edition == config::Edition::SaaS) {
    // The hosted edition may be given a separate connection string for migrations; its migrations
    // are applied as part of opening.
    auto hosted = store::postgres::openHosted(ctx, {cfg.DatabaseURL, cfg.MigrationDatabaseURL, cfg.DBMaxConns}, log);
    return Storage{std::move(hosted.db), std::move(hosted.applied)};
  }
  Storage s;
  s.db = store::sqlite::Open(ctx, cfg.DBPath());
  s.applied = store::sqlite::Migrate(ctx, *s.db);  // on a throw the handle closes with s
  return s;
}

std::string randomPIN() {
  try {
    return randomDigits(6);
  } catch (const std::exception& e) {
    throw wrap(e, "generating a PIN");
  }
}

std::optional<std::int64_t> bootstrapOwner(const Ctx& ctx, store::DB& db, const Logger& log,
                                           const std::string& dataDir) {
  std::int64_t count = 0;
  try {
    db.QueryRow(ctx, "SELECT COUNT(*) FROM staff").scan(count);
  } catch (const std::exception& e) {
    throw wrap(e, "checking for existing staff");
  }
  // Any existing staff row ends the bootstrap, so later starts create no second owner.
  if (count > 0) return std::nullopt;

  std::string pin = randomPIN();
  std::string hash = auth::HashPIN(pin);
  std::string path = pinPath(dataDir);
  std::int64_t id = 0;
  auto tx = db.begin(ctx);
  try {
    // must_change_pin = 1 is also what firstOwnerPINKeeper searches for after a restart.
    id = tx.InsertID(ctx,
                     "INSERT INTO staff (name, role, pin_hash, discount_cap_percent, can_approve_discount, "
                     "must_change_pin) VALUES (?, 'owner', ?, 100, 1, 1)",
                     FirstOwnerName, hash);
  } catch (const std::exception& e) {
    throw wrap(e, "creating the owner account");
  }
  // The file before the commit: an owner whose PIN nobody was told would lock the clinic out.
  writePINFile(path, pin);
  try {
    // If the commit fails the account does not exist, so the file just written is removed with it.
    tx.Commit(ctx);
  } catch (const std::exception& e) {
    ::unlink(path.c_str());
    throw wrap(e, "creating the owner account");
  }
  log.warn("first run: an owner account was created",
           {{"name", FirstOwnerName}, {"file", path}, {"note", "sign in with this PIN and change it immediately"}});
  return id;
}

std::function<void(const Ctx&, std::int64_t)> firstOwnerPINKeeper(const Ctx& ctx, store::DB& db, const Logger& log,
                                                                   const std::string& dataDir,
                                                                   std::optional<std::int64_t> created) {
  std::string path = pinPath(dataDir);
  std::optional<std::int64_t> owner = created;
  // With an id from this start the file is fresh and already has the right mode, so the checks
  // below are needed only for a file from an earlier start.
  if (!owner) {
    tightenPINFile(path);
    std::ifstream in(path);
    // No file means nothing to remove. The empty function must be tested before it is called,
    // since calling an empty std::function throws.
    if (!in) return {};
    std::string pin;
    std::getline(in, pin);
    in.close();
    std::vector<std::pair<std::int64_t, std::string>> candidates;
    try {
      for (auto rows = db.Query(ctx, "SELECT id, pin_hash FROM staff WHERE role = 'owner' AND must_change_pin = 1");
           rows.next();)
        candidates.emplace_back(rows.get<std::int64_t>(0), rows.get<std::string>(1));
    } catch (const std::exception& e) {
      // The file is kept here, because a failed query does not show that its PIN has stopped
      // working.
      log.warn("could not check the first owner's PIN file", {{"file", path}, {"error", e}});
      return {};
    }
    // The stored hashes are salted, so the PIN has to be tried against each one; the first match
    // names the owner.
    for (auto& [id, hash] : candidates)
      if (auth::bcryptMatches(hash, pin)) {
        owner = id;
        break;
      }
    if (!owner) {
      removePINFile(path, log, "the first owner's PIN file opens no account any more and was removed");
      return {};
    }
  }
  // Path, log and id are captured by value because the hook outlives this call. Other staff
  // members' PIN changes leave the file alone.
  return [path, log, id = *owner](const Ctx&, std::int64_t staffId) {
    if (staffId == id) removePINFile(path, log, "the first owner chose their own PIN; the PIN file was removed");
  };
}

}  // namespace sv::app
