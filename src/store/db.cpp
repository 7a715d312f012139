/*
 * Runs statements on pooled connections and keeps each connection held for as long as something
 * reads from it. DB::holdFor picks the connection: the context's binding first, then the
 * RequestConn open on the thread, then a fresh lease from the pool. The Hold it returns travels
 * into the Rows or Tx, and a Reserved counts such holds in users_, so giving it back while one is
 * open only marks it done and the last hold releases the lease. Binding builds on Reserved to keep
 * one clinic set on a connection between acquire and release.
 */
#include "store/db.hpp"

#include "store/binding.hpp"

namespace sv::store {

// Goes by the message text: the first phrase is SQLite's, the second PostgreSQL's code for a
// unique violation. A wrapped error is therefore recognised only while its text still carries the
// cause.
bool IsUniqueViolation(const std::exception& e) noexcept {
  if (is(e, ErrNoRows)) return false;
  std::string_view text = e.what();
  return text.find("UNIQUE constraint failed") != std::string_view::npos ||
         text.find("SQLSTATE 23505") != std::string_view::npos;
}

// --- Hold

namespace detail {

Hold::Hold(Pool::Lease lease) noexcept : lease_(std::move(lease)), conn_(&lease_.conn()) {}

Hold::Hold(std::shared_ptr<Reserved> pin) {
  // conn() throws once the connection has been given back, so it runs before the count is raised;
  // otherwise a failed construction would leave users_ one too high.
  conn_ = &pin->conn();
  ++pin->users_;
  pin_ = std::move(pin);
}

// The count in users_ moves along with pin_: the source's pin_ is left null, so its own reset does
// not lower the count a second time.
Hold::Hold(Hold&& o) noexcept
    : lease_(std::move(o.lease_)), pin_(std::move(o.pin_)), share_(std::move(o.share_)), conn_(o.conn_) {
  o.conn_ = nullptr;
}

Hold& Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    reset();
    lease_ = std::move(o.lease_);
    pin_ = std::move(o.pin_);
    share_ = std::move(o.share_);
    conn_ = o.conn_;
    o.conn_ = nullptr;
  }
  return *this;
}

void Hold::reset() noexcept {
  conn_ = nullptr;
  if (pin_) {
    // The last user of a connection that was given back meanwhile takes it back to the pool.
    if (--pin_->users_ == 0 && pin_->done_) pin_->lease_.release();
    pin_.reset();
  }
  lease_.release();
  share_.reset();
}

}  // namespace detail

// --- Rows

Rows::Rows(detail::Hold hold, std::unique_ptr<driver::Cursor> cur, const Ctx& ctx)
    : hold_(std::move(hold)), cur_(std::move(cur)), ctx_(ctx), cols_(cur_ ? cur_->columns() : 0) {}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // What this hold had is let go first, since overwriting pin_ would skip the count kept in
    // users_.
    close();
    hold_ = std::move(o.hold_);
    cur_ = std::move(o.cur_);
    ctx_ = std::move(o.ctx_);
    cols_ = o.cols_;
    onRow_ = o.onRow_;
    o.onRow_ = false;
  }
  return *this;
}

// Closes the result set at its end or on a failure, so the connection is let go without waiting
// for the Rows to be destroyed. Further calls then return false.
bool Rows::next() {
  if (!cur_) return false;
  try {
    onRow_ = cur_->next(ctx_);
  } catch (...) {
    close();
    throw;
  }
  if (!onRow_) close();
  return onRow_;
}

int Rows::columns() const { return cur_ ? cur_->columns() : 0; }

std::string_view Rows::columnName(int i) const {
  if (!cur_ || i < 0 || i >= cur_->columns()) throw errorf("sql: column index {} out of range", i);
  return cur_->name(i);
}

void Rows::close() noexcept {
  onRow_ = false;
  // The cursor goes before the hold, because it still needs the connection to end itself.
  cur_.reset();
  hold_.reset();
}

void Rows::badColumn(int i) const {
  if (!onRow_) throw Error("sql: no current row; call next() first");
  throw errorf("sql: column index {} out of range [0, {})", i, cols_);
}

void Rows::checkCount(int n) const {
  if (!cur_ || !onRow_) throw Error("sql: no current row; call next() first");
  if (n != cur_->columns()) throw errorf("sql: expected {} destination arguments in scan, not {}", cur_->columns(), n);
}

// --- Tx

struct Tx::State {
  // The destructor's body runs before the members are destroyed, so the connection is still held
  // while it rolls back.
  detail::Hold hold;
  driver::Conn* conn = nullptr;
  const store::Dialect* dialect = nullptr;
  // Stays true until begin has succeeded, so that a failed begin is not followed by a rollback.
  bool done = true;
  ~State() {
    if (!done) {
      try {
        conn->rollback();
      } catch (...) {  // clean-up: a destructor; the connection's reusable() puts it in order or closes it
      }
    }
  }
};

Tx::Tx(detail::Hold hold, const store::Dialect& dialect, const Ctx& ctx) {
  auto st = std::make_shared<State>();
  // The pointer is taken before the move, which sets the hold's own to null.
  st->conn = hold.conn();
  st->hold = std::move(hold);
  st->dialect = &dialect;
  st->conn->begin(ctx);
  st->done = false;
  st_ = std::move(st);
}

// The gate for statements, commit and rollback. If the database has ended the transaction by
// itself, a further statement would run outside it and take effect alone, so the state is marked
// done and the call refused.
driver::Conn& Tx::live() const {
  if (!st_ || st_->done) throw Error(ErrTxDone);
  if (!st_->conn->inTransaction()) {
    st_->done = true;
    throw Error(ErrTxDone, "sql: the transaction was rolled back by the database");
  }
  return *st_->conn;
}

const store::Dialect& Tx::Dialect() const noexcept { return *st_->dialect; }

ExecResult Tx::execText(const Ctx& ctx, std::string_view text, driver::Args args) { return live().exec(ctx, text, args); }

Rows Tx::queryText(const Ctx& ctx, std::string_view text, driver::Args args) {
  auto& c = live();
  auto cur = c.query(ctx, text, args);
  // The result set is given the transaction's state instead of a lease of its own, since it reads
  // on the transaction's connection.
  return Rows(detail::Hold(st_, st_->conn), std::move(cur), ctx);
}

ExecResult Tx::ExecArgs(const Ctx& ctx, std::string_view sql, driver::Args args) {
  // Gives Rebind room for the rewritten text and must live until the statement has run.
  std::string buf;
  return execText(ctx, Dialect().Rebind(sql, buf), args);
}

Rows Tx::QueryArgs(const Ctx& ctx, std::string_view sql, driver::Args args) {
  std::string buf;
  return queryText(ctx, Dialect().Rebind(sql, buf), args);
}

Row Tx::QueryRowArgs(const Ctx& ctx, std::string_view sql, driver::Args args) {
  try {
    return Row(QueryArgs(ctx, sql, args));
  } catch (...) {  // clean-up: nothing is dropped: the failure travels in the row and is thrown at its scan
    return Row(std::current_exception());
  }
}

// The script goes to the connection as written, with no placeholders rebound.
void Tx::ExecScript(const Ctx& ctx, std::string_view script) { live().execScript(ctx, script); }

void Tx::Commit(const Ctx& ctx) {
  auto& c = live();
  // Marked done before the attempt: whether the commit works or fails, the transaction cannot be
  // used again, and ~State must not roll it back once more.
  st_->done = true;
  try {
    // Inside the try, so that a context whose check throws gets a rollback in place of a commit.
    ctx.check();
    c.commit(ctx);
  } catch (...) {
    try {
      c.rollback();
    } catch (...) {  // clean-up: the commit's own failure is the one to report
    }
    throw;
  }
}

// Throws ErrTxDone when the transaction has already ended; rollbackQuietly does nothing in that
// case.
void Tx::Rollback() {
  auto& c = live();
  st_->done = true;
  c.rollback();
}

void Tx::rollbackQuietly() noexcept {
  if (!st_ || st_->done) return;
  st_->done = true;
  try {
    st_->conn->rollback();
  } catch (...) {  // clean-up: called while another failure goes on; the connection is checked when it goes back
  }
}

// --- Reserved

driver::Conn& Reserved::conn() const {
  if (done_) throw Error(ErrConnDone);
  return lease_.conn();
}

ExecResult Reserved::ExecArgs(const Ctx& ctx, std::string_view sql, driver::Args args) {
  std::string buf;
  return execText(ctx, dialect_->Rebind(sql, buf), args);
}

Rows Reserved::QueryArgs(const Ctx& ctx, std::string_view sql, driver::Args args) {
  std::string buf;
  return queryText(ctx, dialect_->Rebind(sql, buf), args);
}

Row Reserved::QueryRowArgs(const Ctx& ctx, std::string_view sql, driver::Args args) {
  try {
    return Row(QueryArgs(ctx, sql, args));
  } catch (...) {  // clean-up: nothing is dropped: the failure travels in the row and is thrown at its scan
    return Row(std::current_exception());
  }
}

ExecResult Reserved::execText(const Ctx& ctx, std::string_view text, driver::Args args) {
  return conn().exec(ctx, text, args);
}

Rows Reserved::queryText(const Ctx& ctx, std::string_view text, driver::Args args) {
  // The hold makes this result set a user of the reserved connection before the query starts, so a
  // giveBack meanwhile waits for it.
  detail::Hold h(shared_from_this());
  auto cur = h.conn()->query(ctx, text, args);
  return Rows(std::move(h), std::move(cur), ctx);
}

void Reserved::ExecScript(const Ctx& ctx, std::string_view script) { conn().execScript(ctx, script); }

Tx Reserved::Begin(const Ctx& ctx) { return Tx(detail::Hold(shared_from_this()), *dialect_, ctx); }

// With one result set open, users_ is 1: this sets done_ and leaves the lease, and Hold::reset
// releases it when the count falls to 0. New statements are refused from the moment done_ is set.
// A bad mark is made before the early return, so it still counts on a second call.
void Reserved::giveBack(bool bad) noexcept {
  if (bad) lease_.markBad();
  if (done_) return;
  done_ = true;
  if (users_ == 0) lease_.release();
}

// --- DB

DB::DB(std::unique_ptr<Pool> pool, std::unique_ptr<store::Dialect> dialect)
    : pool_(std::move(pool)), dialect_(std::move(dialect)), tenant_(dynamic_cast<TenantDialect*>(dialect_.get())) {}

DB::~DB() { pool_->close(); }

detail::Hold DB::holdFor(const Ctx& ctx) {
  if (auto* b = ctx.binding().get()) {
    // A bound context never falls through to the pool, where no clinic would be set. A connection
    // already given back fails the same way, in Hold's constructor.
    if (!b->conn()) throw Error(ErrConnDone);
    return detail::Hold(b->conn());
  }
  if (auto* r = held())
    if (auto c = r->forStatement(ctx)) return detail::Hold(std::move(c));
  return detail::Hold(pool_->acquire(ctx));
}

ExecResult DB::execText(const Ctx& ctx, std::string_view text, driver::Args args) {
  auto h = holdFor(ctx);
  return h.conn()->exec(ctx, text, args);
}

Rows DB::queryText(const Ctx& ctx, std::string_view text, driver::Args args) {
  auto h = holdFor(ctx);
  auto cur = h.conn()->query(ctx, text, args);
  // Moving the hold into the Rows keeps the connection out until the rows are closed; on a throw
  // above, it is let go here.
  return Rows(std::move(h), std::move(cur), ctx);
}

ExecResult DB::ExecArgs(const Ctx& ctx, std::string_view sql, driver::Args args) {
  std::string buf;
  return execText(ctx, dialect_->Rebind(sql, buf), args);
}

Rows DB::QueryArgs(const Ctx& ctx, std::string_view sql, driver::Args args) {
  std::string buf;
  return queryText(ctx, dialect_->Rebind(sql, buf), args);
}

Row DB::QueryRowArgs(const Ctx& ctx, std::string_view sql, driver::Args args) {
  try {
    return Row(QueryArgs(ctx, sql, args));
  } catch (...) {  // clean-up: nothing is dropped: the failure travels in the row and is thrown at its scan
    return Row(std::current_exception());
  }
}

std::vector<std::string> DB::Describe(const Ctx& ctx, std::string_view sql) {
  auto h = holdFor(ctx);
  std::string buf;
  return h.conn()->describe(ctx, dialect_->Rebind(sql, buf));
}

Tx DB::begin(const Ctx& ctx) {
  try {
    // holdFor is called within the try, so failing to get a connection is also reported as "begin
    // transaction".
    return Tx(holdFor(ctx), *dialect_, ctx);
  } catch (const std::exception& e) {
    throw wrap(e, "begin transaction");
  }
}

std::shared_ptr<Reserved> DB::reserve(const Ctx& ctx) {
  if (auto* r = held())
    if (auto c = r->takeIdle()) return c;
  return std::make_shared<Reserved>(pool_->reserve(ctx), *dialect_);
}

std::pair<Ctx, std::function<void()>> DB::Bind(const Ctx& ctx, std::int64_t clinicID) {
  // tenant_ is null when the dialect is not a TenantDialect, so there is no clinic to set.
  if (!tenant_) return {ctx, [] {}};
  auto b = std::make_shared<Binding>(*this, *tenant_, clinicID);
  b->acquire(ctx);
  auto bound = ctx.withBinding(b, clinicID);
  // The release function shares ownership of the binding, so it may outlive the bound context, and
  // calling it twice does no harm.
  return {std::move(bound), [b] { b->release(); }};
}

// Gives up the connection for a while. A returned binding must be handed to awayAcquire before the
// context can run statements again; nullptr means there is nothing to take back, as an unbound
// context gets a connection at its next statement.
Binding* DB::awayRelease(const Ctx& ctx) {
  auto* b = ctx.binding().get();
  if (!b || b->released()) {
    if (auto* r = held()) r->giveBack();
    return nullptr;
  }
  b->release();
  return b;
}

void DB::awayAcquire(const Ctx& ctx, Binding& b) { b.acquire(ctx); }

void DB::Unbind(const Ctx& ctx) {
  if (auto* b = ctx.binding().get()) b->release();
}

// --- RequestConn

namespace {

// The RequestConn open on this thread, the innermost first.
thread_local RequestConn* openHere = nullptr;

}  // namespace

RequestConn* DB::held() const noexcept {
  auto* r = openHere;
  // Only the innermost RequestConn is looked at, and one opened for another database does not
  // count.
  return r && r->db_ == this ? r : nullptr;
}

// One nested in another for the same database stays inactive, and its statements use the outer
// one's connection. The objects must end on their own thread in reverse order, as the destructor
// puts outer_ back.
RequestConn::RequestConn(DB& db) noexcept : db_(&db), outer_(openHere), active_(db.held() == nullptr) {
  if (active_) openHere = this;
}

RequestConn::~RequestConn() {
  if (!active_) return;
  openHere = outer_;
  // A result set that outlives the request keeps the connection until it ends.
  if (conn_) conn_->giveBack();
}

void RequestConn::giveBack() noexcept {
  // A connection still in use is kept, not given back.
  if (conn_ && conn_->users_ == 0) {
    conn_->giveBack();
    conn_.reset();
  }
}

std::shared_ptr<Reserved> RequestConn::forStatement(const Ctx& ctx) {
  if (conn_) {
    if (conn_->users_ > 0) return nullptr;
    // What the pool asks of a connection given back, asked between two statements instead.
    if (conn_->lease_.conn().reusable()) return conn_;
    // Marked bad, so that the pool does not hand it out again; a new one is acquired below.
    conn_->giveBack(true);
    conn_.reset();
  }
  conn_ = std::make_shared<Reserved>(db_->pool_->acquire(ctx), *db_->dialect_);
  return conn_;
}

std::shared_ptr<Reserved> RequestConn::takeIdle() noexcept {
  if (!conn_ || conn_->users_ > 0) return nullptr;
  if (!conn_->lease_.conn().reusable()) {
    conn_->giveBack(true);
    conn_.reset();
    return nullptr;
  }
  // The move leaves conn_ null, so the thread's later unbound statements cannot run on a
  // connection that may by then be set to a clinic.
  return std::move(conn_);
}

// --- Binding

void Binding::acquire(const Ctx& ctx) {
  // Kept local until the clinic is set, so a failure leaves conn_ and released_ as they were.
  std::shared_ptr<Reserved> r;
  try {
    r = db_.reserve(ctx);
  } catch (const std::exception& e) {
    throw wrapf(e, "reserving a connection for clinic {}", clinic_);
  }
  try {
    tenant_.BindTenant(ctx, *r, clinic_);
  } catch (...) {
    r->giveBack();
    throw;
  }
  conn_ = std::move(r);
  released_ = false;
}

std::optional<std::pair<Ctx, std::function<void()>>> Binding::BindFound(const Ctx& ctx, DB& db, std::string_view lookup,
                                                                         driver::Args args) {
  // One clinic: there is nothing to bind, as with DB::Bind.
  if (!db.tenant_) return std::pair<Ctx, std::function<void()>>{ctx, [] {}};
  // The clinic id is 0 only until acquireFound puts in the one it found, which is why clinicID()
  // is read after it.
  auto b = std::make_shared<Binding>(db, *db.tenant_, 0);
  if (!b->acquireFound(ctx, lookup, args)) return std::nullopt;
  auto bound = ctx.withBinding(b, b->clinicID());
  return std::pair<Ctx, std::function<void()>>{std::move(bound), [b] { b->release(); }};
}

bool Binding::acquireFound(const Ctx& ctx, std::string_view lookup, driver::Args args) {
  std::shared_ptr<Reserved> r;
  try {
    r = db_.reserve(ctx);
  } catch (const std::exception& e) {
    throw wrap(e, "reserving a connection");
  }
  std::optional<std::int64_t> found;
  try {
    if (auto* finding = dynamic_cast<FindingTenant*>(&tenant_)) {
      found = finding->BindTenantFound(ctx, *r, lookup, args);
    } else {
      std::int64_t clinic = 0;
      // The temporary Row ends with the condition, so its result set is closed before BindTenant
      // uses the same connection.
      if (r->QueryRowArgs(ctx, lookup, args).found(clinic)) {
        tenant_.BindTenant(ctx, *r, clinic);
        found = clinic;
      }
    }
  } catch (...) {
    r->giveBack(true);
    throw;
  }
  if (!found) {
    r->giveBack();
    return false;
  }
  clinic_ = *found;
  conn_ = std::move(r);
  released_ = false;
  return true;
}

void Binding::release() noexcept {
  if (released_) return;
  // Set before the work, so a second call returns at once. conn_ is kept, which makes later
  // statements of this context fail and not go to the pool.
  released_ = true;
  if (!conn_) return;
  bool bad = false;
  try {
    // A context of its own: the request's may be over, and the clinic must be cleared anyway.
    tenant_.ReleaseTenant(Ctx(), *conn_);
  } catch (...) {  // clean-up: a hand-back; a connection still set to the clinic is closed, not reused
    bad = true;
  }
  conn_->giveBack(bad);
}

bool HasTable(const Ctx& ctx, DB& db, std::string_view table) {
  // SQLite has no information_schema, so its own catalogue is asked. On PostgreSQL only the
  // current schema counts: a table of the same name in another one gives 0.
  std::int64_t n = 0;
  if (db.Dialect().Name() == "sqlite")
    db.QueryRow(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", table).scan(n);
  else
    db.QueryRow(ctx,
                "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = ?",
                table)
        .scan(n);
  return n > 0;
}

}  // namespace sv::store
