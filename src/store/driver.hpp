#pragma once
// The driver interface: what a database client (SQLite now, libpq later) implements so that the
// generic pool and the database handle can run statements on it.
//
// A Conn is used by one thread at a time (the pool hands it to one holder). Every operation that
// takes a Ctx refuses to start on a done context and stops a running statement when the context
// is cancelled or its deadline passes, throwing ErrCanceled or ErrDeadlineExceeded. Driver
// failures are plain sv::Errors that keep the database's own text (SQLite's message, or the
// SQLSTATE on PostgreSQL), so that callers can recognise a unique-key failure from it; a
// connection that cannot be made carries ErrUnavailable.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/value.hpp"

namespace sv {
class Ctx;
}

namespace sv::store::driver {

using Args = std::span<const Value>;

// A statement whose text opens with this comment is planned for its arguments at every run. A
// kept PostgreSQL statement turns to one generic plan after five runs, and for a statement over a
// period that plan guesses a few rows where a month holds thousands; planning each call costs far
// less than such a plan. SQLite plans by its own rules and reads it as a comment.
inline constexpr std::string_view PlanEachCall = "/* plan each call */";

// A result set being read. The texts of column() live until the next call to next().
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual bool next(const Ctx& ctx) = 0;
  virtual int columns() const = 0;
  virtual Value column(int i) = 0;
  // The column's name as the database reports it (PostgreSQL folds unquoted names to lower case).
  virtual std::string_view name(int i) const = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // One statement; its rows, if any, are read and dropped. Text arguments need to live only for
  // the call.
  virtual ExecResult exec(const Ctx& ctx, std::string_view sql, Args args) = 0;
  // One statement sent without waiting for its answer, for clean-up whose caller has nothing to
  // read (a connection cleared as it goes back). The connection runs it before anything it is
  // sent later, and reads its answer before its next statement or hand-out; a failure there makes
  // the connection unusable, so the pool closes it rather than lend it out. A driver without such
  // a queue runs the statement at once.
  virtual void send(const Ctx& ctx, std::string_view sql, Args args) { exec(ctx, sql, args); }
  // One statement whose rows are read through the cursor. The driver keeps its own copies of the
  // arguments: the cursor outlives the caller's argument array.
  virtual std::unique_ptr<Cursor> query(const Ctx& ctx, std::string_view sql, Args args) = 0;
  // Prepares the statement without running it and returns the names of its result columns (none
  // for a statement without rows); the database's error when it cannot be prepared.
  virtual std::vector<std::string> describe(const Ctx& ctx, std::string_view sql) = 0;
  // A script of several statements in the database's own SQL, run as one text.
  virtual void execScript(const Ctx& ctx, std::string_view script) = 0;
  // Begins a transaction that may write (SQLite takes the write lock here, not at the first write).
  virtual void begin(const Ctx& ctx) = 0;
  virtual void commit(const Ctx& ctx) = 0;
  // Never cancelled: a rollback must run even for a request that is over.
  virtual void rollback() = 0;
  virtual void ping(const Ctx& ctx) = 0;
  // Whether ping and current only look at local files, a few system calls that never wait on a
  // peer (SQLite), so that they may run where nothing may block.
  virtual bool localPing() const noexcept { return false; }
  // Whether a transaction begun on the connection is still open. The database may end one on its
  // own (SQLite rolls back on an interrupted or failed write); statements must not then go on
  // outside it.
  virtual bool inTransaction() const noexcept = 0;
  // Asked when the connection goes back to the pool: whether it may serve another holder. A
  // driver puts the connection back in order here (a transaction left open is rolled back).
  virtual bool reusable() noexcept { return true; }
  // Asked before the connection is handed out: false when it no longer reaches the database the
  // pool is for (SQLite: its file was deleted or replaced), and the pool closes it instead. Throws
  // ErrUnavailable when the database cannot be used just now.
  virtual bool current() { return true; }
};

class Connector {
 public:
  virtual ~Connector() = default;
  virtual std::unique_ptr<Conn> connect(const Ctx& ctx) = 0;
};

}  // namespace sv::store::driver
