#pragma once
// DB: the one database handle of the process. Every statement goes through it, written once in
// the SQL both databases share with "?" placeholders; the open database's Dialect rewrites it.
//
//   db.Exec(ctx, "UPDATE bills SET status = ? WHERE id = ?", "paid", id);
//   for (auto rows = db.Query(ctx, "SELECT id, name FROM staff"); rows.next();)
//     use(rows.get<std::int64_t>(0), rows.get<std::string>(1));
//   std::string name;
//   db.QueryRow(ctx, "SELECT name FROM clinic WHERE id = 1").scan(name);  // ErrNoRows when none
//   db.InTx(ctx, [&](Tx& tx) { tx.Exec(ctx, "...", a); });                 // a throw rolls back
//
// Arguments: integers, bool (0/1), double, texts (std::string, std::string_view, const char*),
// nullptr and empty optionals (NULL), and sv::Time (bound as the stored UTC text of SQLTime).
// Columns read into the same types, optionals for NULL; a time column is read with ParseSQLTime.
//
// Where a statement runs: on the connection reserved by the context's clinic binding when it
// carries one (never on the pool then, also after the binding was given back: such statements
// fail with ErrConnDone), else on the connection held by the thread's RequestConn when one is
// open, else on a connection from the pool for the statement's duration. A result set holds its
// connection until it has been read to its end or closed.
//
// Statements on a transaction pass through the dialect as well (its rewriting is harmless when
// repeated), so no caller can forget it; ExecScript runs a migration file as it stands.
//
// Transactions may write: on SQLite each takes the database's write lock when it begins, so
// writers queue at their start; on PostgreSQL a row read to be changed is locked with
// "SELECT ... FOR UPDATE", written once for both (the SQLite dialect drops the clause).
//
// Errors: driver failures are plain sv::Errors with the database's own text; a connection that
// cannot be made, and a SQLite lock still held by another writer after the busy timeout, carry
// ErrUnavailable; a context that ends gives ErrCanceled or ErrDeadlineExceeded.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "store/dialect.hpp"
#include "store/driver.hpp"
#include "store/pool.hpp"
#include "store/query.hpp"
#include "store/value.hpp"

namespace sv::store {

// The result of a one-row read that found no row.
inline const ErrorKind ErrNoRows{"sql: no rows in result set"};
// A statement on a reserved connection that was given back (a released clinic binding).
inline const ErrorKind ErrConnDone{"sql: connection is already closed"};
// A statement on a transaction that was committed or rolled back.
inline const ErrorKind ErrTxDone{"sql: transaction has already been committed or rolled back"};

// Whether a statement failed on a unique key (SQLite's "UNIQUE constraint failed", PostgreSQL's
// SQLSTATE 23505) anywhere in the error's text; false for the no-rows error.
bool IsUniqueViolation(const std::exception& e) noexcept;

// The clinic a bound context carries (it stays readable after the binding's connection was given
// back); nothing on an unbound context and always on the clinic edition.
inline std::optional<std::int64_t> ClinicFrom(const Ctx& ctx) noexcept { return ctx.clinicId(); }

class DB;
class Tx;
class Reserved;
class Binding;
class RequestConn;

namespace detail {

// What keeps a connection in use while a statement, result set or transaction runs on it: a
// lease from the pool, a pin on a reserved connection, or a share in a transaction.
class Hold {
 public:
  Hold() = default;
  explicit Hold(Pool::Lease lease) noexcept;
  explicit Hold(std::shared_ptr<Reserved> pin);
  Hold(std::shared_ptr<void> share, driver::Conn* conn) noexcept : share_(std::move(share)), conn_(conn) {}
  Hold(Hold&& o) noexcept;
  Hold& operator=(Hold&& o) noexcept;
  ~Hold() { reset(); }

  driver::Conn* conn() const noexcept { return conn_; }
  void reset() noexcept;

 private:
  Pool::Lease lease_;
  std::shared_ptr<Reserved> pin_;
  std::shared_ptr<void> share_;
  driver::Conn* conn_ = nullptr;
};

}  // namespace detail

// A result set, read row by row. The connection goes back as soon as the last row has been read,
// on close(), or when the Rows ends.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&& o) noexcept
      : hold_(std::move(o.hold_)),
        cur_(std::move(o.cur_)),
        ctx_(std::move(o.ctx_)),
        cols_(o.cols_),
        onRow_(std::exchange(o.onRow_, false)) {}
  Rows& operator=(Rows&& o) noexcept;
  ~Rows() { close(); }

  // Moves to the next row; false at the end. A driver failure throws.
  bool next();
  int columns() const;
  // The current row's column as the driver gives it, and a column's name.
  Value column(int i) const {
    if (!onRow_ || i < 0 || i >= cols_) [[unlikely]]
      badColumn(i);
    return cur_->column(i);
  }
  std::string_view columnName(int i) const;
  template <typename T>
  T get(int i) const {
    T out{};
    assign(column(i), out, i);
    return out;
  }
  // Every column of the current row, in order, into the arguments.
  template <typename... T>
  void scan(T&... out) const {
    checkCount(static_cast<int>(sizeof...(T)));
    int i = 0;
    ((assign(column(i), out, i), ++i), ...);
  }
  // Columns `first` on, one for each argument: a row that joins two records is read in parts.
  template <typename... T>
  void scanFrom(int first, T&... out) const {
    int i = first;
    ((assign(column(i), out, i), ++i), ...);
  }
  void close() noexcept;

 private:
  friend class DB;
  friend class Tx;
  friend class Reserved;
  friend class Row;
  Rows(detail::Hold hold, std::unique_ptr<driver::Cursor> cur, const Ctx& ctx);
  void checkCount(int n) const;
  [[noreturn]] void badColumn(int i) const;

  // The cursor is declared after the hold so that it ends first.
  detail::Hold hold_;
  std::unique_ptr<driver::Cursor> cur_;
  Ctx ctx_;
  int cols_ = 0;  // the cursor's, asked once: every column read checks against it
  bool onRow_ = false;
};

// One row of a query; the query's error, and ErrNoRows when there was no row, surface at scan.
class Row {
 public:
  template <typename... T>
  void scan(T&... out) {
    if (!found(out...)) throw Error(ErrNoRows);
  }
  // The same for a row that may be missing: false, with the arguments untouched, when there was
  // none; any other failure throws.
  template <typename... T>
  bool found(T&... out) {
    if (err_) std::rethrow_exception(err_);
    if (!rows_.next()) return false;
    rows_.scan(out...);
    rows_.close();
    return true;
  }

 private:
  friend class DB;
  friend class Tx;
  friend class Reserved;
  explicit Row(Rows rows) noexcept : rows_(std::move(rows)) {}
  explicit Row(std::exception_ptr err) noexcept : err_(std::move(err)) {}
  Rows rows_;
  std::exception_ptr err_;
};

// The statement forms with their arguments written out, for every class that has the
// run-time forms ExecArgs, QueryArgs and QueryRowArgs (DB, Tx, Reserved).
// And the named statements of store/query.hpp, for every class that also has Dialect() and the
// private execText and queryText, which run a text already rewritten for its database.
//
// All, One and Maybe read a query's rows into its record, or, for a query without one, into
// the single column's type given as T; Value<V> is One for one column. One fails with
// ErrNotFound when there is no row; Maybe returns nothing then. The first row is read when there
// are more.
template <class Self>
class Statements {
  // The type a named query's rows are read into: its record, or the column type asked for.
  template <class T, class N>
  using RowOf = std::conditional_t<std::is_void_v<T>, typename N::row_type, T>;

 public:
  template <typename... A>
  ExecResult Exec(const Ctx& ctx, std::string_view sql, const A&... args) {
    const store::Value v[] = {toValue(args)..., store::Value{}};
    return self().ExecArgs(ctx, sql, driver::Args(v, sizeof...(A)));
  }
  template <typename... A>
  Rows Query(const Ctx& ctx, std::string_view sql, const A&... args) {
    const store::Value v[] = {toValue(args)..., store::Value{}};
    return self().QueryArgs(ctx, sql, driver::Args(v, sizeof...(A)));
  }
  template <typename... A>
  Row QueryRow(const Ctx& ctx, std::string_view sql, const A&... args) {
    const store::Value v[] = {toValue(args)..., store::Value{}};
    return self().QueryRowArgs(ctx, sql, driver::Args(v, sizeof...(A)));
  }

  template <class T = void, NamedQuery N, typename... A>
  std::vector<RowOf<T, N>> All(const Ctx& ctx, const N& q, const A&... args) {
    using R = RowOf<T, N>;
    const store::Value v[] = {toValue(args)..., store::Value{}};
    return reading<R>(ctx, q, driver::Args(v, sizeof...(A)), [](Rows& rows, const int* cols) {
      std::vector<R> out;
      while (rows.next()) out.push_back(read<R>(rows, cols));
      return out;
    });
  }
  template <class T = void, NamedQuery N, typename... A>
  std::optional<RowOf<T, N>> Maybe(const Ctx& ctx, const N& q, const A&... args) {
    using R = RowOf<T, N>;
    const store::Value v[] = {toValue(args)..., store::Value{}};
    return reading<R>(ctx, q, driver::Args(v, sizeof...(A)), [](Rows& rows, const int* cols) {
      if (!rows.next()) return std::optional<R>();
      std::optional<R> out(read<R>(rows, cols));
      rows.close();
      return out;
    });
  }
  // Each row read into its record and handed to `take` in turn, so that a long result is never
  // held as records all at once. A failure of `take` passes through as it is.
  template <class T = void, NamedQuery N, class F, typename... A>
  void Each(const Ctx& ctx, const N& q, F&& take, const A&... args) {
    using R = RowOf<T, N>;
    const store::Value v[] = {toValue(args)..., store::Value{}};
    std::exception_ptr taken;
    reading<R>(ctx, q, driver::Args(v, sizeof...(A)), [&](Rows& rows, const int* cols) {
      while (rows.next()) {
        R row = read<R>(rows, cols);
        try {
          take(std::move(row));
        } catch (...) {  // clean-up: kept apart from the statement's failures, rethrown as it is below
          taken = std::current_exception();
          return 0;
        }
      }
      return 0;
    });
    if (taken) std::rethrow_exception(taken);
  }
  template <class T = void, NamedQuery N, typename... A>
  RowOf<T, N> One(const Ctx& ctx, const N& q, const A&... args) {
    auto r = Maybe<T>(ctx, q, args...);
    if (!r) throw wrap(Error(ErrNotFound), q.name);
    return std::move(*r);
  }
  template <class V, NamedQuery N, typename... A>
  V Value(const Ctx& ctx, const N& q, const A&... args) {
    return One<V>(ctx, q, args...);
  }
  template <NamedQuery N, typename... A>
  ExecResult Exec(const Ctx& ctx, const N& q, const A&... args) {
    static_assert(std::is_void_v<typename N::row_type>, "a query that returns a record is read, not run");
    const store::Value v[] = {toValue(args)..., store::Value{}};
    try {
      std::string buf;
      return self().execText(ctx, text(q, buf), driver::Args(v, sizeof...(A)));
    } catch (...) {
      detail::rethrowNamed(q.name);
    }
  }
  // Runs an INSERT and returns the new row's id.
  template <typename... A>
  std::int64_t InsertID(const Ctx& ctx, std::string_view sql, const A&... args) {
    const store::Value v[] = {toValue(args)..., store::Value{}};
    std::string buf;
    return insertID(ctx, self().Dialect().Rebind(sql, buf), driver::Args(v, sizeof...(A)));
  }
  template <NamedQuery N, typename... A>
  std::int64_t InsertID(const Ctx& ctx, const N& q, const A&... args) {
    const store::Value v[] = {toValue(args)..., store::Value{}};
    try {
      std::string buf;
      return insertID(ctx, text(q, buf), driver::Args(v, sizeof...(A)));
    } catch (...) {
      detail::rethrowNamed(q.name);
    }
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }

  // Runs the query and hands its rows, with each member's column, to `take`.
  template <class R, NamedQuery N, class F>
  auto reading(const Ctx& ctx, const N& q, driver::Args args, F take) {
    checkRow<R, typename N::row_type>();
    try {
      std::string buf;
      Rows rows = self().queryText(ctx, text(q, buf), args);
      std::vector<int> own;
      return take(rows, columnsOf<R>(q, rows, own));
    } catch (...) {
      detail::rethrowNamed(q.name);
    }
  }
  template <class R, class Q>
  static constexpr void checkRow() {
    static_assert(!std::is_void_v<R>, "a query without a record reads one column: name its type");
    static_assert(!isRecord<R> || std::is_same_v<R, Q>, "a record is read only by a query that returns it");
    static_assert(std::is_void_v<Q> || std::is_same_v<R, Q>, "the query returns another record");
  }
  // The query's text for this database: kept in its slot, or for a call's own form rewritten
  // into `buf`.
  template <NamedQuery N>
  std::string_view text(const N& q, std::string& buf) {
    const auto& d = self().Dialect();
    if (q.slot) return detail::queryText(q.sqlite, q.postgres, *q.slot, d);
    return d.Rebind(detail::dialectIndex(d) ? std::string_view(q.postgres) : std::string_view(q.sqlite), buf);
  }
  // Each member's column: kept in the query's slot, or found into `own`.
  template <class R, NamedQuery N>
  const int* columnsOf(const N& q, const Rows& rows, std::vector<int>& own) {
    if constexpr (isRecord<R>) {
      int d = detail::dialectIndex(self().Dialect());
      if (q.slot)
        if (const int* cols = q.slot->columns[d].load(std::memory_order_acquire)) return cols;
      std::vector<std::string_view> names(rows.columns());
      for (int i = 0; i < rows.columns(); ++i) names[i] = rows.columnName(i);
      if (q.slot) return detail::resolveColumns(q.record, detail::memberNames<R>(), names, *q.slot, d);
      own = detail::pairColumns(q.record, detail::memberNames<R>(), names);
      return own.data();
    } else {
      if (rows.columns() != 1) throw errorf("expected one column, the statement has {}", rows.columns());
      static constexpr int first = 0;
      return &first;
    }
  }
  template <class R>
  static R read(const Rows& rows, const int* cols) {
    if constexpr (isRecord<R>) {
      return detail::readRecord<R>(rows, cols);
    } else {
      R out{};
      detail::readMember(rows.column(0), out, 0);
      return out;
    }
  }
  std::int64_t insertID(const Ctx& ctx, std::string_view text, driver::Args args) {
    if (!self().Dialect().ReturnsInsertID()) return self().execText(ctx, text, args).lastInsertId;
    std::string withID;
    withID.reserve(text.size() + 13);
    withID.append(text).append(" RETURNING id");
    Rows rows = self().queryText(ctx, withID, args);
    if (!rows.next()) throw Error(ErrNoRows);  // an insert of nothing (ON CONFLICT DO NOTHING)
    std::int64_t id = 0;
    assign(rows.column(0), id, 0);
    rows.close();
    return id;
  }
};

// A transaction. It is rolled back when it ends without Commit. A result set of the transaction
// must be read or closed before the next statement on a PostgreSQL connection.
class Tx : public Statements<Tx> {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept = default;
  ~Tx() = default;

  // The same with an argument list built at run time.
  ExecResult ExecArgs(const Ctx& ctx, std::string_view sql, driver::Args args);
  Rows QueryArgs(const Ctx& ctx, std::string_view sql, driver::Args args);
  Row QueryRowArgs(const Ctx& ctx, std::string_view sql, driver::Args args);
  // A script of several statements in the database's own SQL, not rewritten.
  void ExecScript(const Ctx& ctx, std::string_view script);

  // A failed commit rolls back and throws the commit's error.
  void Commit(const Ctx& ctx);
  void Rollback();
  const store::Dialect& Dialect() const noexcept;

 private:
  friend class DB;
  friend class Reserved;
  friend class On;
  friend class Statements<Tx>;
  struct State;
  Tx(detail::Hold hold, const store::Dialect& dialect, const Ctx& ctx);
  driver::Conn& live() const;
  ExecResult execText(const Ctx& ctx, std::string_view text, driver::Args args);
  Rows queryText(const Ctx& ctx, std::string_view text, driver::Args args);
  void rollbackQuietly() noexcept;
  std::shared_ptr<State> st_;
};

// A connection reserved from the pool for one holder (the migration runner, a clinic binding).
// It goes back when it is given back or when the last shared owner lets go; a result set or
// transaction still open on it keeps it until that ends. Used by one task at a time.
class Reserved : public std::enable_shared_from_this<Reserved>, public Statements<Reserved> {
 public:
  Reserved(Pool::Lease lease, const store::Dialect& dialect) noexcept : lease_(std::move(lease)), dialect_(&dialect) {}
  Reserved(const Reserved&) = delete;
  Reserved& operator=(const Reserved&) = delete;

  ExecResult ExecArgs(const Ctx& ctx, std::string_view sql, driver::Args args);
  Rows QueryArgs(const Ctx& ctx, std::string_view sql, driver::Args args);
  Row QueryRowArgs(const Ctx& ctx, std::string_view sql, driver::Args args);
  void ExecScript(const Ctx& ctx, std::string_view script);
  // A transaction on this connection; the driver's error unchanged when it cannot begin.
  Tx Begin(const Ctx& ctx);
  const store::Dialect& Dialect() const noexcept { return *dialect_; }

  // Gives the connection back to the pool (closed instead of reused when `bad`); later
  // statements fail with ErrConnDone. Safe to call more than once.
  void giveBack(bool bad = false) noexcept;
  bool givenBack() const noexcept { return done_; }
  // The driver connection; ErrConnDone once given back.
  driver::Conn& conn() const;

 private:
  friend class detail::Hold;
  friend class DB;
  friend class RequestConn;
  friend class Statements<Reserved>;
  ExecResult execText(const Ctx& ctx, std::string_view text, driver::Args args);
  Rows queryText(const Ctx& ctx, std::string_view text, driver::Args args);
  Pool::Lease lease_;
  const store::Dialect* dialect_;
  int users_ = 0;  // open result sets and transactions
  bool done_ = false;
};

class DB : public Statements<DB> {
 public:
  DB(std::unique_ptr<Pool> pool, std::unique_ptr<store::Dialect> dialect);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const store::Dialect& Dialect() const noexcept { return *dialect_; }
  std::string Rebind(std::string_view sql) const { return dialect_->Rebind(sql); }
  Pool& pool() noexcept { return *pool_; }

  ExecResult ExecArgs(const Ctx& ctx, std::string_view sql, driver::Args args);
  Rows QueryArgs(const Ctx& ctx, std::string_view sql, driver::Args args);
  Row QueryRowArgs(const Ctx& ctx, std::string_view sql, driver::Args args);
  // The names of the result columns of `sql`, prepared where the context's statements run but
  // not run; the database's error when it does not prepare.
  std::vector<std::string> Describe(const Ctx& ctx, std::string_view sql);

  // Runs fn(tx) in one transaction on the bound connection or the pool: committed when fn
  // returns, rolled back when it throws (the exception goes on unchanged) or the commit fails.
  // A transaction that cannot begin throws "begin transaction: %w".
  template <typename F>
  void InTx(const Ctx& ctx, F&& fn) {
    Tx tx = begin(ctx);
    try {
      fn(tx);
    } catch (...) {
      tx.rollbackQuietly();
      throw;
    }
    tx.Commit(ctx);
  }
  Tx begin(const Ctx& ctx);

  // Binds work to one clinic: a context whose statements run on one reserved connection set to
  // the clinic, and the function that gives it back (call it once the work for that clinic is
  // done; calling it again does nothing). On a database without tenants the context comes back
  // unchanged with a release that does nothing. Throws "reserving a connection for clinic %d:
  // %w", or the dialect's error when the clinic cannot be set.
  std::pair<Ctx, std::function<void()>> Bind(const Ctx& ctx, std::int64_t clinicID);
  // Runs fn with the context's reserved connection given back meanwhile (a slow password check),
  // then reserves and binds again; throws when that fails, and the context's statements fail
  // from then on. Without a live binding it gives back the connection the thread's RequestConn
  // holds, if it is idle, and runs fn.
  template <typename F>
  void Away(const Ctx& ctx, F&& fn) {
    Binding* b = awayRelease(ctx);
    if (!b) {
      fn();
      return;
    }
    try {
      fn();
    } catch (...) {
      try {
        awayAcquire(ctx, *b);
      } catch (...) {  // clean-up: fn's own failure is the one to report; the context's statements fail from here
      }
      throw;
    }
    awayAcquire(ctx, *b);
  }
  // Gives back early the connection of the context's binding; the clinic id stays readable.
  void Unbind(const Ctx& ctx);

  // A dedicated connection from the pool: the idle one the thread's RequestConn holds, when
  // there is one, rather than a second one for the same request.
  std::shared_ptr<Reserved> reserve(const Ctx& ctx);

 private:
  friend class Binding;
  friend class RequestConn;
  friend class On;
  friend class Statements<DB>;
  detail::Hold holdFor(const Ctx& ctx);
  // The RequestConn of this thread when it is open on this handle, else nullptr.
  RequestConn* held() const noexcept;
  ExecResult execText(const Ctx& ctx, std::string_view text, driver::Args args);
  Rows queryText(const Ctx& ctx, std::string_view text, driver::Args args);
  Binding* awayRelease(const Ctx& ctx);
  void awayAcquire(const Ctx& ctx, Binding& b);

  std::unique_ptr<Pool> pool_;
  std::unique_ptr<store::Dialect> dialect_;
  TenantDialect* tenant_ = nullptr;
};

// Where statements run: on the caller's transaction when there is one (its reads see what it has
// written), else on the handle. The handle converts to it, so one function serves both callers.
// A small value; copies run on the same handle and transaction.
class On : public Statements<On> {
 public:
  On(DB& db) noexcept : db_(&db) {}
  On(DB& db, Tx& tx) noexcept : db_(&db), tx_(&tx) {}

  ExecResult ExecArgs(const Ctx& ctx, std::string_view sql, driver::Args args) {
    return tx_ ? tx_->ExecArgs(ctx, sql, args) : db_->ExecArgs(ctx, sql, args);
  }
  Rows QueryArgs(const Ctx& ctx, std::string_view sql, driver::Args args) {
    return tx_ ? tx_->QueryArgs(ctx, sql, args) : db_->QueryArgs(ctx, sql, args);
  }
  Row QueryRowArgs(const Ctx& ctx, std::string_view sql, driver::Args args) {
    return tx_ ? tx_->QueryRowArgs(ctx, sql, args) : db_->QueryRowArgs(ctx, sql, args);
  }
  // Runs fn(on) in a transaction: the caller's, or a new one committed when fn returns.
  template <typename F>
  void InTx(const Ctx& ctx, F&& fn) {
    if (tx_) return fn(*this);
    db_->InTx(ctx, [&](Tx& tx) {
      On inner(*db_, tx);
      fn(inner);
    });
  }

  DB& db() const noexcept { return *db_; }
  // The caller's transaction, or nullptr on the handle.
  Tx* tx() const noexcept { return tx_; }
  const store::Dialect& Dialect() const noexcept { return db_->Dialect(); }

 private:
  friend class Statements<On>;
  ExecResult execText(const Ctx& ctx, std::string_view text, driver::Args args) {
    return tx_ ? tx_->execText(ctx, text, args) : db_->execText(ctx, text, args);
  }
  Rows queryText(const Ctx& ctx, std::string_view text, driver::Args args) {
    return tx_ ? tx_->queryText(ctx, text, args) : db_->queryText(ctx, text, args);
  }
  DB* db_;
  Tx* tx_ = nullptr;
};

// Whether the database has the table (in the schema its statements see). A failed look-up throws:
// it never reads as "no such table".
bool HasTable(const Ctx& ctx, DB& db, std::string_view table);

// One pooled connection held by a thread for the statements of one request (or another unit of
// work), so that the request pays one hand-over with the pool instead of one per statement. The
// first statement without a clinic binding takes the connection; the next ones reuse it; it goes
// back when the RequestConn ends, however the work ends. The statements of a bound context still
// run on the binding's connection, and binding (DB::reserve) takes the held connection over
// instead of asking the pool for a second one, so a request never holds two idle connections.
//
// A statement that finds the held connection busy (a result set still being read, a transaction
// open on it) runs on a connection of its own from the pool, as without a RequestConn. A held
// connection the driver finds unusable between two statements is closed and another one taken.
// A RequestConn lives on the stack of the thread that runs the work; one opened while another is
// open on the same thread and handle adds nothing.
class RequestConn {
 public:
  explicit RequestConn(DB& db) noexcept;
  ~RequestConn();
  RequestConn(const RequestConn&) = delete;
  RequestConn& operator=(const RequestConn&) = delete;

  // Gives the held connection back now if no statement uses it; the next statement takes one
  // again.
  void giveBack() noexcept;

 private:
  friend class DB;
  // The held connection, ready for a statement; nullptr when it is busy.
  std::shared_ptr<Reserved> forStatement(const Ctx& ctx);
  // The held connection when it is idle, handed over to the caller.
  std::shared_ptr<Reserved> takeIdle() noexcept;

  DB* db_;
  RequestConn* outer_;
  bool active_;
  std::shared_ptr<Reserved> conn_;
};

// New(pool, dialect) of the handle.
inline std::unique_ptr<DB> New(std::unique_ptr<Pool> pool, std::unique_ptr<store::Dialect> dialect) {
  return std::make_unique<DB>(std::move(pool), std::move(dialect));
}

}  // namespace sv::store
