#include "store/sqlite/sqlite.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "core/wait.hpp"
#include "migrations/migrations.hpp"
#include "store/migrate.hpp"

namespace sv::store::sqlite {

namespace {

constexpr std::size_t kCachedStatements = 128;
// Virtual machine steps between two looks at the context: cheap enough to be unnoticeable, often
// enough that a cancelled statement stops within a fraction of a millisecond.
constexpr int kProgressSteps = 1000;

constexpr const char* kPragmas[] = {"journal_mode(WAL)", "busy_timeout(5000)", "foreign_keys(ON)", "synchronous(NORMAL)"};

bool blankOrSemicolon(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';'; }

void ownerOnly(const char* path) {
#ifndef _WIN32
  struct stat st;
  if (path && *path && ::stat(path, &st) == 0 && (st.st_mode & 077)) ::chmod(path, S_IRUSR | S_IWUSR);
#else
  (void)path;
#endif
}

// The file a connection opened, told apart from a file put at its path later by its device
// and inode.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FileID&) const = default;
};

// How long a caller waits for the connections to a replaced file to close before the new file
// is opened.
constexpr auto kReplacedWait = std::chrono::seconds(5);

Error unavailable(std::string_view why) { return Error(ErrUnavailable, std::string(why)); }

// What the connections of one pool share about the file at their path. SQLite finds a
// database's log (-wal) and lock (-shm) files by the database's path, so a connection to a
// file put at that path must not open while one to the file it replaced is still open: the two
// would take each other's log.
struct Files {
  explicit Files(std::string path) : path(std::move(path)) {}
  const std::string path;
  std::mutex mu;
  std::condition_variable cv;
  std::map<FileID, int> open;  // open connections by the file they opened
  int closing = 0;             // connections being closed
  bool made = false;           // a first connection was made: from then on the file must exist
  // A connection found its file moved: connections given back look at their file too, so that
  // one in use then closes when it is given back rather than waiting at the next checkout.
  std::atomic<bool> moveSeen{false};

  enum class At { Same, Moved, Unusable };
  // What is at the path now for a connection to `id`: one stat().
  At look(FileID id, std::string* why = nullptr) const {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return At::Moved;
      if (why) *why = std::string("the database file cannot be looked at: ") + std::strerror(errno);
      return At::Unusable;
    }
    if (st.st_dev != id.dev || st.st_ino != id.ino) return At::Moved;
    if (st.st_size == 0) {
      if (why) *why = "the database file is empty";
      return At::Unusable;
    }
    return At::Same;
  }

  // True while a connection to another file than `id` is open or closing. Under mu.
  bool othersOpen(FileID id) const {
    if (closing > 0) return true;
    for (auto& [f, n] : open)
      if (f != id && n > 0) return true;
    return false;
  }
};

class Conn;

struct Stmt {
  sqlite3_stmt* st = nullptr;
  bool* busy = nullptr;  // the cache entry's flag; nullptr for a statement of its own
};

class Conn final : public driver::Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) { sqlite3_progress_handler(db_, kProgressSteps, &Conn::progress, this); }
  ~Conn() override {
    bool last = false;
    if (files_) {
      std::lock_guard lk(files_->mu);
      last = --files_->open[id_] == 0;
      if (last) files_->open.erase(id_);
      ++files_->closing;
    }
    for (auto& [sql, c] : cache_) sqlite3_finalize(c.st);
    if (moved_) {
      // The path may by now name another file's log and lock files, which a normal last close
      // would delete. Kept, and this file's log emptied into this file, so that the file now at
      // the path never takes this one's log for its own (another process may still hold this file
      // open, and then the close does not clear the log).
      int keep = 1;
      sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
      if (last) sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    }
    sqlite3_close_v2(db_);
    if (files_) {
      {
        std::lock_guard lk(files_->mu);
        --files_->closing;
      }
      files_->cv.notify_all();
    }
  }

  // Counts the connection as open on the file it opened. `id` is that file's.
  void track(std::shared_ptr<Files> files, FileID id) {
    std::lock_guard lk(files->mu);
    ++files->open[id];
    id_ = id;
    files_ = std::move(files);
  }

  ExecResult exec(const Ctx& ctx, std::string_view sql, driver::Args args) override {
    ctx.check();
    Stmt s = prepare(sql);
    Finish fin{*this, s};
    bind(s.st, args, false);
    Watch w(*this, &ctx);
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fail(ctx, rc);
    return {sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  }

  std::unique_ptr<driver::Cursor> query(const Ctx& ctx, std::string_view sql, driver::Args args) override;

  std::vector<std::string> describe(const Ctx& ctx, std::string_view sql) override {
    ctx.check();
    Stmt s = prepare(sql);
    Finish fin{*this, s};
    std::vector<std::string> names(sqlite3_column_count(s.st));
    for (int i = 0; i < static_cast<int>(names.size()); ++i) names[i] = sqlite3_column_name(s.st, i);
    return names;
  }

  void execScript(const Ctx& ctx, std::string_view script) override {
    ctx.check();
    Watch w(*this, &ctx);
    const char* p = script.data();
    const char* end = p + script.size();
    while (p < end) {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &st, &tail);
      if (rc != SQLITE_OK) fail(ctx, rc);
      if (!st) break;  // only blanks and comments are left
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) {
        Error err = error(ctx, rc);
        sqlite3_finalize(st);
        throw err;
      }
      sqlite3_finalize(st);
      p = tail;
    }
  }

  // A deferred BEGIN would take the write lock only at the first write, and a transaction that
  // had read meanwhile could not wait for it: SQLite fails it at once.
  void begin(const Ctx& ctx) override { exec(ctx, "BEGIN IMMEDIATE", {}); }
  // Neither is interrupted: a half-done commit or rollback helps no one. A transaction on a file
  // that was deleted or replaced meanwhile would commit into a file nobody reads again: it is
  // rolled back and fails instead.
  void commit(const Ctx&) override {
    bool here = false;
    try {
      here = current();
    } catch (...) {  // an empty or unreadable file: the transaction does not commit into it either
      rollback();
      throw;
    }
    if (!here) {
      rollback();
      throw unavailable("the database file was deleted or replaced during the transaction");
    }
    exec(Ctx(), "COMMIT", {});
  }
  void rollback() override {
    if (!sqlite3_get_autocommit(db_)) exec(Ctx(), "ROLLBACK", {});
  }
  // Reads the head of the file itself, past this connection's cache, and asks whether the file is
  // still the one at its path: a file damaged, deleted or replaced under the server fails here.
  // One read of 101 bytes whatever the schema's size: the format's mark and the type of the
  // schema's first page, which any damage to the file's first page breaks.
  void ping(const Ctx& ctx) override {
    ctx.check();
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
      throw Error(ErrUnavailable, "the database file is not open");
    // The pool asks current() as it hands the connection out, just before the ping: what that
    // saw at the path (this file, not empty) needs no second look.
    const bool looked = std::exchange(lookedAt_, false);
    sqlite3_int64 size = 0;
    if (!looked && file->pMethods->xFileSize(file, &size) != SQLITE_OK)
      throw Error(ErrUnavailable, "the database file cannot be read");
    // Never empty once open: the first connection writes the header when it sets the journal mode.
    if (!looked && size == 0) throw Error(ErrUnavailable, "the database file is empty");
    unsigned char head[101];
    if (file->pMethods->xRead(file, head, sizeof head, 0) != SQLITE_OK)
      throw Error(ErrUnavailable, "the database file cannot be read");
    constexpr unsigned char kLeafTable = 0x0d, kInteriorTable = 0x05;
    if (std::memcmp(head, "SQLite format 3", 16) != 0 || (head[100] != kLeafTable && head[100] != kInteriorTable))
      throw Error(ErrUnavailable, "the database file is damaged");
    int moved = 0;
    if (!looked && sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
      throw Error(ErrUnavailable, "the database file has been deleted or replaced");
  }
  bool localPing() const noexcept override { return true; }
  bool inTransaction() const noexcept override { return !sqlite3_get_autocommit(db_); }

  bool reusable() noexcept override {
    lookedAt_ = false;
    if (files_ && files_->moveSeen.load(std::memory_order_relaxed) && files_->look(id_) == Files::At::Moved) {
      moved_ = true;
      return false;
    }
    if (sqlite3_get_autocommit(db_)) return true;
    try {
      rollback();
      return true;
    } catch (...) {  // clean-up: a hand-back; a connection that cannot be put in order is closed
      return false;
    }
  }

  // One stat() of the path: the connection is current while the file there is the one it opened.
  bool current() override {
    if (!files_) return true;
    std::string why;
    switch (files_->look(id_, &why)) {
      case Files::At::Same: return lookedAt_ = true;
      case Files::At::Unusable: throw unavailable(why);
      case Files::At::Moved: break;
    }
    moved_ = true;
    files_->moveSeen.store(true, std::memory_order_relaxed);
    return false;
  }

  // Statement texts of one statement each, prepared once per connection and kept for reuse. A
  // text that is in use by an open result set gets a statement of its own.
  Stmt prepare(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end() && !it->second.busy) {
      it->second.busy = true;
      return {it->second.st, &it->second.busy};
    }
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
        rc != SQLITE_OK)
      throw failure(rc);
    if (!st) throw Error("sql: the statement text holds no statement");
    const char* end = sql.data() + sql.size();
    while (tail < end && blankOrSemicolon(*tail)) ++tail;
    if (tail < end) {
      // Only comments may follow; a second statement would silently not run.
      sqlite3_stmt* more = nullptr;
      int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &more, nullptr);
      sqlite3_finalize(more);
      if (rc != SQLITE_OK || more) {
        sqlite3_finalize(st);
        throw Error("sql: the statement text holds more than one statement");
      }
    }
    if (it != cache_.end()) return {st, nullptr};
    if (cache_.size() >= kCachedStatements) {
      std::erase_if(cache_, [](auto& kv) {
        if (kv.second.busy) return false;
        sqlite3_finalize(kv.second.st);
        return true;
      });
    }
    auto pos = cache_.emplace(std::string(sql), Cached{st, true}).first;
    return {st, &pos->second.busy};
  }

  void finish(Stmt s) noexcept {
    sqlite3_reset(s.st);
    sqlite3_clear_bindings(s.st);
    if (s.busy)
      *s.busy = false;
    else
      sqlite3_finalize(s.st);
  }

  void bind(sqlite3_stmt* st, driver::Args args, bool copy) {
    int want = sqlite3_bind_parameter_count(st);
    if (want != static_cast<int>(args.size()))
      throw errorf("sql: expected {} arguments, got {}", want, args.size());
    auto keep = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i];
      int idx = static_cast<int>(i) + 1;
      int rc = SQLITE_OK;
      switch (v.kind) {
        case Value::Kind::Null: rc = sqlite3_bind_null(st, idx); break;
        case Value::Kind::Int: rc = sqlite3_bind_int64(st, idx, v.i); break;
        case Value::Kind::Real: rc = sqlite3_bind_double(st, idx, v.d); break;
        case Value::Kind::Text:
          // An empty view may have no data pointer, which SQLite would bind as NULL.
          rc = sqlite3_bind_text64(st, idx, v.s.data() ? v.s.data() : "", v.s.size(), keep, SQLITE_UTF8);
          break;
        case Value::Kind::Blob: rc = sqlite3_bind_blob64(st, idx, v.s.data() ? v.s.data() : "", v.s.size(), keep); break;
        case Value::Kind::Time: {
          auto text = SQLTime(v.asTime());
          rc = sqlite3_bind_text64(st, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
      }
      if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(sqlite3_db_handle(st)));
    }
  }

  // The error of a failed step: the context's own when it interrupted the statement.
  Error error(const Ctx& ctx, int rc) {
    if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.done()) return endError(ctx);
    return failure(rc);
  }
  [[noreturn]] void fail(const Ctx& ctx, int rc) { throw error(ctx, rc); }
  // The database's own text; a lock another connection held past the busy timeout is the
  // database being out of reach for now.
  Error failure(int rc) {
    if ((rc & 0xff) == SQLITE_BUSY) return Error(ErrUnavailable, sqlite3_errmsg(db_));
    return Error(sqlite3_errmsg(db_));
  }

  // Points the progress handler at the context of the running call.
  struct Watch {
    Watch(Conn& c, const Ctx* ctx) : c(c), prev(c.ctx_) { c.ctx_ = ctx; }
    ~Watch() { c.ctx_ = prev; }
    Conn& c;
    const Ctx* prev;
  };
  struct Finish {
    Conn& c;
    Stmt s;
    ~Finish() { c.finish(s); }
  };

 private:
  struct Cached {
    sqlite3_stmt* st;
    bool busy;
  };
  static int progress(void* p) {
    auto* c = static_cast<Conn*>(p);
    return c->ctx_ && c->ctx_->done() ? 1 : 0;
  }

  sqlite3* db_;
  const Ctx* ctx_ = nullptr;
  std::map<std::string, Cached, std::less<>> cache_;
  std::shared_ptr<Files> files_;
  FileID id_;
  bool moved_ = false;     // its file is no longer at the path
  bool lookedAt_ = false;  // current() found its file at the path in this hand-out
};

class Cursor final : public driver::Cursor {
 public:
  Cursor(Conn& c, Stmt s) : c_(c), s_(s), cols_(sqlite3_column_count(s.st)) {}
  ~Cursor() override { c_.finish(s_); }

  bool next(const Ctx& ctx) override {
    if (end_) return false;
    ctx.check();
    Conn::Watch w(c_, &ctx);
    int rc = sqlite3_step(s_.st);
    if (rc == SQLITE_ROW) return true;
    end_ = true;
    if (rc == SQLITE_DONE) return false;
    c_.fail(ctx, rc);
  }
  int columns() const override { return cols_; }
  std::string_view name(int i) const override { return sqlite3_column_name(s_.st, i); }
  Value column(int i) override {
    // The column's value is looked up once and its type, text and length read from it: each call
    // on the statement looks the column up again, and a list of a thousand rows makes tens of
    // thousands of them. The value is read before the statement steps on, by the one thread that
    // holds the connection (opened without SQLite's own locking), as the statement's calls would.
    sqlite3_value* v = sqlite3_column_value(s_.st, i);
    switch (sqlite3_value_type(v)) {
      case SQLITE_INTEGER: return Value::integer(sqlite3_value_int64(v));
      case SQLITE_FLOAT: return Value::real(sqlite3_value_double(v));
      case SQLITE_TEXT: {
        auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        auto n = static_cast<std::size_t>(sqlite3_value_bytes(v));
        return Value::text(std::string_view(p ? p : "", p ? n : 0));
      }
      case SQLITE_BLOB: {
        auto* p = static_cast<const char*>(sqlite3_value_blob(v));
        auto n = static_cast<std::size_t>(sqlite3_value_bytes(v));
        return Value::blob(std::string_view(p ? p : "", p ? n : 0));
      }
      default: return {};
    }
  }

 private:
  Conn& c_;
  Stmt s_;
  int cols_;
  bool end_ = false;
};

std::unique_ptr<driver::Cursor> Conn::query(const Ctx& ctx, std::string_view sql, driver::Args args) {
  ctx.check();
  Stmt s = prepare(sql);
  try {
    // Copied: the rows are read after the caller's arguments are gone.
    bind(s.st, args, true);
  } catch (...) {
    finish(s);
    throw;
  }
  return std::make_unique<Cursor>(*this, s);
}

// The path as one URI path segment: unreserved characters and "$&+:=@" stay, every other byte
// is %-escaped (SQLite decodes the path before it opens the file). The open flags say whether a
// missing file is made.
std::string uriFor(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file:";
  out.reserve(path.size() * 3 + 16);
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// SQLite's allocation counters sit behind one process-wide mutex that every allocation of every
// connection takes; nothing here reads them, and without them connections on different threads
// no longer queue for each other. Effective only before SQLite's first use in the process.
void withoutMemoryCounters() {
  static const bool done = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)done;
}

class Connector final : public driver::Connector {
 public:
  explicit Connector(const std::string& path) : uri_(uriFor(path)), files_(std::make_shared<Files>(path)) {
    withoutMemoryCounters();
  }

  std::unique_ptr<driver::Conn> connect(const Ctx& ctx) override {
    ctx.check();
    // Only the first connection may make the file: a file deleted later stays missing, and
    // the server unavailable, until one is put back, rather than starting again empty.
    bool first = !made();
    if (!first) awaitOldFilesClosed(ctx);
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | (first ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(uri_.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      throw Error(ErrUnavailable, msg);
    }
    sqlite3_extended_result_codes(db, 1);
    auto conn = std::make_unique<Conn>(db);
    // Before the pragmas, which would write a header into an emptied file and so make it a new,
    // empty database.
    FileID id;
    if (!opened(db, first, id)) throw unavailable("the database file was replaced while it was being opened");
    // Tightened before the pragmas: SQLite gives the -wal and -shm files it creates the
    // database file's own permissions.
    std::string file = sqlite3_db_filename(db, "main") ? sqlite3_db_filename(db, "main") : "";
    ownerOnly(file.c_str());
    for (const char* p : kPragmas) {
      std::string stmt = std::string("pragma ") + p;
      char* err = nullptr;
      if (sqlite3_exec(db, stmt.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = fmt::format("{}: {}", stmt, err ? err : sqlite3_errmsg(db));
        sqlite3_free(err);
        throw Error(ErrUnavailable, msg);
      }
    }
    if (!file.empty()) {
      ownerOnly((file + "-wal").c_str());
      ownerOnly((file + "-shm").c_str());
    }
    conn->track(files_, id);
    {
      std::lock_guard lk(files_->mu);
      files_->made = true;
    }
    files_->moveSeen.store(false, std::memory_order_relaxed);
    return conn;
  }

 private:
  bool made() {
    std::lock_guard lk(files_->mu);
    return files_->made;
  }

  // The file the new connection opened: the one at the path now (SQLite's own look at its
  // handle), not empty unless this connection is the one that makes it. False when the path
  // names another file by now.
  bool opened(sqlite3* db, bool first, FileID& id) {
    struct stat st;
    if (::stat(files_->path.c_str(), &st) != 0) throw unavailable("the database file is missing");
    int moved = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved) return false;
    if (st.st_size == 0 && !first) throw unavailable("the database file is empty");
    id = FileID{st.st_dev, st.st_ino};
    return true;
  }

  // Waits, up to a few seconds and within the context, until no connection to a file that was
  // at the path before is open.
  void awaitOldFilesClosed(const Ctx& ctx) {
    struct stat st;
    if (::stat(files_->path.c_str(), &st) != 0) throw unavailable("the database file is missing");
    if (st.st_size == 0) throw unavailable("the database file is empty");
    FileID now{st.st_dev, st.st_ino};
    auto until = std::chrono::steady_clock::now() + kReplacedWait;
    if (auto dl = ctx.deadline()) until = std::min(until, *dl);
    auto reg = ctx.onCancel([f = files_] {
      std::lock_guard lk(f->mu);
      f->cv.notify_all();
    });
    std::unique_lock lk(files_->mu);
    while (files_->othersOpen(now)) {
      if (ctx.done()) ctx.check();
      if (files_->cv.wait_until(lk, until) == std::cv_status::timeout && files_->othersOpen(now)) {
        lk.unlock();
        ctx.check();
        throw unavailable("the database file was replaced, and connections to the old one are still in use");
      }
    }
  }

  std::string uri_;
  std::shared_ptr<Files> files_;
};

}  // namespace

std::unique_ptr<Pool> NewPool(const std::string& path) {
  PoolLimits limits;
  limits.maxOpen = PoolSize;
  limits.maxIdle = PoolSize;
  limits.maxLifetime = std::chrono::hours(1);
  return std::make_unique<Pool>(std::make_unique<Connector>(path), limits);
}

std::unique_ptr<DB> Open(const Ctx& ctx, const std::string& path) {
  // An empty name would give a private temporary database that vanishes with its connection.
  if (path.empty()) throw wrapf(Error(ErrUnavailable, "no file named"), "opening sqlite database at {}", path);
  if (path.find('\0') != std::string::npos)
    throw wrapf(Error(ErrUnavailable, "the path holds a NUL byte"), "opening sqlite database at {}", path);
  auto pool = NewPool(path);
  try {
    pool->ping(ctx);
  } catch (const std::exception& e) {
    pool->close();
    throw wrapf(e, "connecting to sqlite database at {}", path);
  }
  return New(std::move(pool), std::make_unique<Dialect>());
}

namespace {

struct CloseConn {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using OwnedConn = std::unique_ptr<sqlite3, CloseConn>;

OwnedConn openFile(const std::string& path, int flags, std::string_view failure) {
  withoutMemoryCounters();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(uriFor(path).c_str(), &raw, flags | SQLITE_OPEN_URI, nullptr);
  OwnedConn db(raw);
  if (rc != SQLITE_OK)
    throw Error(fmt::format("{}: {}", failure, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(db.get(), 5000);
  return db;
}

// The first row of a check pragma: "ok" or SQLite's first finding.
std::string checkResult(sqlite3* db, const char* pragma) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, pragma, -1, &st, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
  std::string out;
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    out = text ? text : "";
  } else {
    out = sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  return out;
}

}  // namespace

void Snapshot(const std::string& source, const std::string& target) {
  constexpr std::string_view failure = "snapshotting the database";
  auto from = openFile(source, SQLITE_OPEN_READONLY, failure);
  {
    auto to = openFile(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, failure);
    sqlite3_backup* b = sqlite3_backup_init(to.get(), "main", from.get(), "main");
    if (!b) throw Error(fmt::format("{}: {}", failure, sqlite3_errmsg(to.get())));
    // All pages in one step: a step-by-step copy starts over whenever another connection writes,
    // and under a steady stream of writes might never end.
    int rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) throw Error(fmt::format("{}: {}", failure, sqlite3_errstr(rc)));
    auto found = checkResult(to.get(), "PRAGMA quick_check");
    if (found != "ok") throw Error("the database copy is damaged: " + found);
  }
  ownerOnly(target.c_str());
}

void IntegrityCheck(const std::string& path) {
  // Read-write without create: a WAL-mode file read-only needs its -shm, which a copy lacks.
  auto db = openFile(path, SQLITE_OPEN_READWRITE, "the database is damaged");
  auto found = checkResult(db.get(), "PRAGMA integrity_check");
  if (found != "ok") throw Error("the database is damaged: " + found);
}

std::vector<std::string> Migrate(const Ctx& ctx, DB& db) { return store::Migrate(ctx, db, migrations::SQLite(), "migrations"); }

}  // namespace sv::store::sqlite
