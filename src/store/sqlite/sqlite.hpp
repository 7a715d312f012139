#pragma once
// SQLite storage of the clinic edition: one database file in the data folder, one clinic.
//
// Every connection is opened through a "file:" URI (the path escaped as one URI path segment, so
// blanks, backslashes, "#", "?", "%" and non-ASCII letters reach the file system unchanged) and
// runs, in this order, pragma journal_mode(WAL), busy_timeout(5000), foreign_keys(ON) and
// synchronous(NORMAL). The pool keeps at most PoolSize connections open and as many idle, each
// closed after an hour of life, with no idle time-out. The file and its -wal and -shm companions are readable
// and writable by the server's own user only (0600, tightened on an existing file).
//
// A running statement stops when its context is cancelled or its deadline passes (a progress
// handler asks the context), and none starts on a context that is over. Prepared statements are
// kept per connection for reuse.
//
// A connection is handed out only while the file at the path is the one it opened (one stat()
// at each checkout, comparing device and inode): a file deleted or replaced under the server (a
// restore copied over it) has its connections closed, those in use when they are given back,
// and a transaction on it fails at its commit rather than writing into a file nobody reads. The
// file now at the path is opened once every connection to the old one has closed, since SQLite
// finds a database's log and lock files by its path; a caller waits up to 5 s for that, then gets
// ErrUnavailable. Only the first connection may create the file: a file deleted later, or
// emptied to 0 bytes, is unavailable until a database is back at the path.
//
// Every transaction begins IMMEDIATE: it takes the database's write lock at once, waiting for
// another writer up to the busy timeout, so two transactions that read and then write run one
// after the other instead of the later one failing at its first write. A lock still held by
// another writer after the busy timeout fails as ErrUnavailable.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"

namespace sv::store::sqlite {

// Statements are SQLite's own text but for FOR UPDATE, which is dropped (DropForUpdate): every
// transaction holds the write lock from its start. A new row's id is the connection's last
// insert id. Not a TenantDialect: one database holds one clinic, so Bind leaves contexts unbound.
class Dialect final : public store::Dialect {
 public:
  using store::Dialect::Rebind;
  std::string_view Name() const noexcept override { return "sqlite"; }
  std::string_view Rebind(std::string_view sql, std::string& buf) const override { return DropForUpdate(sql, buf); }
  bool ReturnsInsertID() const noexcept override { return false; }
};

// Connections the pool keeps: twice the workers that run at once on a common machine, since a
// request keeps its connection to its end and may read beside an open result set on a second one;
// WAL readers do not wait for each other, so a worker that finds none free only waits.
inline constexpr int PoolSize = 8;

// The pool over the database file at `path` (created when missing), with the connection
// settings and limits above. No connection is made until the first one is needed.
std::unique_ptr<Pool> NewPool(const std::string& path);

// Opens the database and proves a first connection. Throws "opening sqlite database at %s: %w"
// for a path that cannot name a file and "connecting to sqlite database at %s: %w" when the first
// connection or one of its pragmas fails; both carry ErrUnavailable.
std::unique_ptr<DB> Open(const Ctx& ctx, const std::string& path);

// A consistent copy of the database file at `source` written to `target` (created or replaced)
// by SQLite's online backup, in one pass under one read transaction, so writers go on and none of
// their work is half in it; then the copy must pass quick_check. Throws "snapshotting the
// database: %s" or "the database copy is damaged: %s" (the copy is left for the caller to remove).
void Snapshot(const std::string& source, const std::string& target);

// Runs PRAGMA integrity_check on the database file at `path` (a missing file fails);
// throws "the database is damaged: %s" with SQLite's first finding.
void IntegrityCheck(const std::string& path);

// Applies the built-in SQLite migrations; returns the versions applied by this call.
std::vector<std::string> Migrate(const Ctx& ctx, DB& db);

}  // namespace sv::store::sqlite
