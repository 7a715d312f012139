// The libpq driver: connections, prepared statements, typed parameters and columns, and the
// stopping of a statement whose context ends.
#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "core/wait.hpp"
#include "store/postgres/dialer.hpp"
#include "store/postgres/postgres.hpp"

namespace sv::store::postgres {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Type oids of the built-in types that columns and parameters are told apart by.
constexpr Oid kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26,
              kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpchar = 1042, kVarchar = 1043, kTimestamp = 1114,
              kTimestamptz = 1184;

// How often a wait looks at its context. Waits are woken by the socket; this only bounds how
// late a cancellation is noticed.
constexpr auto kSlice = 20ms;
// How long a cancelled statement may take to end before its connection is given up.
constexpr auto kCancelGrace = 5s;
// Prepared statements kept per connection; beyond this the set is dropped and built again.
constexpr std::size_t kCachedStatements = 256;

}  // namespace

std::string detail::oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool blank = false;
  for (char c : s) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

namespace {

using detail::oneLine;

std::string field(const PGresult* r, int code) {
  const char* f = PQresultErrorField(r, code);
  return f ? f : "";
}

bool textLike(Oid t) { return t == kText || t == kVarchar || t == kBpchar || t == kName || t == kUnknown; }

// Integer texts as the server writes them.
bool parseInt(const char* p, std::size_t n, std::int64_t& out) {
  auto [end, ec] = std::from_chars(p, p + n, out);
  return ec == std::errc() && end == p + n && n > 0;
}

int twoDigits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }
bool digits(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// "YYYY-MM-DD HH:MM:SS[.ffffff]" (the session is in UTC, so a timestamptz reads the same with
// "+00" after it).
std::optional<Time> parseTimestamp(std::string_view s) {
  if (s.size() < 19 || !digits(s.data(), 4) || s[4] != '-' || !digits(s.data() + 5, 2) || s[7] != '-' ||
      !digits(s.data() + 8, 2) || s[10] != ' ' || !digits(s.data() + 11, 2) || s[13] != ':' ||
      !digits(s.data() + 14, 2) || s[16] != ':' || !digits(s.data() + 17, 2))
    return ParseSQLTime(s);
  const char* p = s.data();
  int year = (p[0] - '0') * 1000 + (p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0');
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(twoDigits(p + 5))},
                                  std::chrono::day{unsigned(twoDigits(p + 8))}};
  if (!ymd.ok()) return ParseSQLTime(s);
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    std::int64_t scale = 100000000;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10) nanos += (s[i] - '0') * scale;
  }
  if (i != s.size() && s.substr(i) != "+00") return ParseSQLTime(s);
  return Time{std::chrono::sys_days{ymd}} + std::chrono::hours{twoDigits(p + 11)} +
         std::chrono::minutes{twoDigits(p + 14)} + std::chrono::seconds{twoDigits(p + 17)} +
         std::chrono::nanoseconds{nanos};
}

// bytea in the server's hex output form ("\x0a1b").
bool unhex(std::string_view s, std::string& out) {
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || (s.size() % 2) != 0) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.resize((s.size() - 2) / 2);
  for (std::size_t i = 2, o = 0; i < s.size(); i += 2, ++o) {
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[o] = static_cast<char>(hi * 16 + lo);
  }
  return true;
}

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct Prepared {
  std::string name;
  std::vector<Oid> params;
};

class Cursor final : public driver::Cursor {
 public:
  explicit Cursor(Result r) : r_(std::move(r)), rows_(PQntuples(r_.get())), cols_(PQnfields(r_.get())) {
    types_.resize(cols_);
    for (int i = 0; i < cols_; ++i) types_[i] = PQftype(r_.get(), i);
  }
  bool next(const Ctx&) override { return ++row_ < rows_; }
  int columns() const override { return cols_; }
  std::string_view name(int i) const override { return PQfname(r_.get(), i); }
  Value column(int i) override {
    PGresult* r = r_.get();
    if (PQgetisnull(r, row_, i)) return {};
    const char* p = PQgetvalue(r, row_, i);
    std::size_t n = static_cast<std::size_t>(PQgetlength(r, row_, i));
    std::string_view text(p, n);
    switch (types_[i]) {
      case kInt8:
      case kInt4:
      case kInt2:
      case kOid: {
        std::int64_t v = 0;
        if (parseInt(p, n, v)) return Value::integer(v);
        break;
      }
      case kBool: return Value::integer(n > 0 && p[0] == 't' ? 1 : 0);
      case kFloat4:
      case kFloat8: {
        double d = 0;
        auto [end, ec] = std::from_chars(p, p + n, d);
        if (ec == std::errc() && end == p + n) return Value::real(d);
        break;
      }
      case kTimestamp:
      case kTimestamptz:
        if (auto t = parseTimestamp(text)) return Value::time(*t);
        break;
      case kBytea: {
        if (blobs_.size() < static_cast<std::size_t>(cols_)) blobs_.resize(cols_);
        if (unhex(text, blobs_[i])) return Value::blob(blobs_[i]);
        break;
      }
      default: break;
    }
    return Value::text(text);
  }

 private:
  Result r_;
  int rows_, cols_;
  int row_ = -1;
  std::vector<Oid> types_;
  std::vector<std::string> blobs_;
};

// Parameters as libpq takes them: pointers, lengths and formats, with the texts of numbers and
// times written into slots of their own.
class Params {
 public:
  Params(driver::Args args, const std::vector<Oid>& types) : n_(static_cast<int>(args.size())) {
    if (n_ > kInline) {
      heapValues_.resize(n_);
      heapLengths_.resize(n_);
      heapFormats_.resize(n_);
      heapSlots_.resize(n_);
    }
    const char** values = n_ > kInline ? heapValues_.data() : values_.data();
    int* lengths = n_ > kInline ? heapLengths_.data() : lengths_.data();
    int* formats = n_ > kInline ? heapFormats_.data() : formats_.data();
    Slot* slots = n_ > kInline ? heapSlots_.data() : slots_.data();
    for (int i = 0; i < n_; ++i) {
      const Value& v = args[i];
      Oid t = i < static_cast<int>(types.size()) ? types[i] : kUnknown;
      values[i] = nullptr;
      lengths[i] = 0;
      formats[i] = 0;
      switch (v.kind) {
        case Value::Kind::Null: break;
        case Value::Kind::Int: {
          auto r = std::to_chars(slots[i].data(), slots[i].data() + slots[i].size() - 1, v.i);
          *r.ptr = '\0';
          values[i] = slots[i].data();
          break;
        }
        case Value::Kind::Real: {
          auto r = std::to_chars(slots[i].data(), slots[i].data() + slots[i].size() - 1, v.d);
          *r.ptr = '\0';
          values[i] = slots[i].data();
          break;
        }
        case Value::Kind::Time: {
          auto text = SQLTime(v.asTime());
          std::memcpy(slots[i].data(), text.data(), std::min(text.size(), slots[i].size() - 1));
          slots[i][std::min(text.size(), slots[i].size() - 1)] = '\0';
          values[i] = slots[i].data();
          break;
        }
        case Value::Kind::Text:
        case Value::Kind::Blob:
          if (v.kind == Value::Kind::Blob || textLike(t) || t == kBytea) {
            // As bytes: no terminating NUL needed, and a text may contain any byte the server
            // accepts.
            values[i] = v.s.data() ? v.s.data() : "";
            lengths[i] = static_cast<int>(v.s.size());
            formats[i] = 1;
          } else {
            // A text for a parameter of another type (a number, a date) goes in text form,
            // which libpq reads up to a NUL.
            owned_.emplace_back(v.s);
            values[i] = owned_.back().c_str();
          }
          break;
      }
    }
    values_ptr_ = values;
    lengths_ptr_ = lengths;
    formats_ptr_ = formats;
  }
  int count() const { return n_; }
  const char* const* values() const { return values_ptr_; }
  const int* lengths() const { return lengths_ptr_; }
  const int* formats() const { return formats_ptr_; }

 private:
  static constexpr int kInline = 16;
  using Slot = std::array<char, 40>;
  int n_;
  std::array<const char*, kInline> values_{};
  std::array<int, kInline> lengths_{};
  std::array<int, kInline> formats_{};
  std::array<Slot, kInline> slots_{};
  std::vector<const char*> heapValues_;
  std::vector<int> heapLengths_, heapFormats_;
  std::vector<Slot> heapSlots_;
  std::deque<std::string> owned_;
  const char** values_ptr_ = nullptr;
  int* lengths_ptr_ = nullptr;
  int* formats_ptr_ = nullptr;
};

void quietNotices(void*, const char*) {}

class Conn final : public driver::Conn {
 public:
  explicit Conn(PGconn* pg) : pg_(pg), cancel_(PQgetCancel(pg)) { PQsetNoticeProcessor(pg_, quietNotices, nullptr); }
  ~Conn() override {
    if (cancel_) PQfreeCancel(cancel_);
    PQfinish(pg_);
  }

  ExecResult exec(const Ctx& ctx, std::string_view sql, driver::Args args) override {
    Result r = run(ctx, sql, args);
    ExecResult out;
    const char* n = PQcmdTuples(r.get());
    if (n && *n) parseInt(n, std::strlen(n), out.rowsAffected);
    return out;
  }

  std::unique_ptr<driver::Cursor> query(const Ctx& ctx, std::string_view sql, driver::Args args) override {
    return std::make_unique<Cursor>(run(ctx, sql, args));
  }

  void send(const Ctx& ctx, std::string_view sql, driver::Args args) override {
    ctx.check();
    settle();
    sendPrepared(prepared(ctx, sql, args), args);
    queued_ = true;
  }

  std::vector<std::string> describe(const Ctx& ctx, std::string_view sql) override {
    ctx.check();
    settle();
    const Prepared& p = prepare(ctx, sql);
    if (!PQsendDescribePrepared(pg_, p.name.c_str())) throw connError();
    Result d = collect(ctx);
    std::vector<std::string> names(PQnfields(d.get()));
    for (int i = 0; i < static_cast<int>(names.size()); ++i) names[i] = PQfname(d.get(), i);
    return names;
  }

  void execScript(const Ctx& ctx, std::string_view script) override {
    ctx.check();
    settle();
    std::string text(script);
    if (!PQsendQuery(pg_, text.c_str())) throw connError();
    collect(ctx);
  }

  void begin(const Ctx& ctx) override { simple(ctx, "BEGIN"); }

  // Not interrupted: a half-done commit helps no one. A transaction in which a statement failed
  // is rolled back by COMMIT without an error; that is a failure, not a success.
  void commit(const Ctx&) override {
    Result r = simple(Ctx(), "COMMIT");
    if (std::string_view(PQcmdStatus(r.get())) == "ROLLBACK")
      throw Error("commit unexpectedly resulted in rollback: a statement of the transaction had failed");
  }

  void rollback() override {
    settle();
    if (PQtransactionStatus(pg_) == PQTRANS_IDLE) return;
    simple(Ctx(), "ROLLBACK");
  }

  void ping(const Ctx& ctx) override {
    ctx.check();
    settle();
    if (!PQsendQuery(pg_, "")) throw connError();
    collect(ctx);
  }

  bool inTransaction() const noexcept override {
    // A sent statement is never inside a transaction: only clean-up outside one is sent.
    if (queued_) return false;
    auto s = PQtransactionStatus(pg_);
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
  }

  bool reusable() noexcept override {
    if (broken_ || PQstatus(pg_) != CONNECTION_OK) return false;
    // Its answer is read at the next hand-out (current), which closes the connection if it failed.
    if (queued_) return true;
    if (PQtransactionStatus(pg_) == PQTRANS_IDLE) return true;
    try {
      rollback();
      return PQtransactionStatus(pg_) == PQTRANS_IDLE;
    } catch (...) {  // clean-up: a hand-back; a connection that cannot be put in order is closed
      return false;
    }
  }

  // Before the connection is lent out: the answer of a sent statement, whose failure closes it.
  bool current() override {
    try {
      settle();
    } catch (const Error&) {  // clean-up: a hand-out; the pool closes this connection and takes another
      return false;
    }
    return true;
  }

 private:
  // Reads the answer of the statement sent last, if any. Not interrupted: it is someone else's
  // clean-up, and the connection cannot be used before it ends. A failure leaves the connection
  // broken.
  void settle() {
    if (!queued_) return;
    queued_ = false;
    try {
      collect(Ctx());
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  // One statement through a prepared statement of this connection.
  Result run(const Ctx& ctx, std::string_view sql, driver::Args args) {
    ctx.check();
    settle();
    const Prepared& p = prepared(ctx, sql, args);
    if (sql.starts_with(driver::PlanEachCall)) return execPlanned(ctx, sql, p, args);
    try {
      return execPrepared(ctx, p, args);
    } catch (const Error& e) {
      // A table changed under a kept statement; outside a transaction it is prepared again.
      if (std::string_view(e.what()).find("cached plan must not change result type") == std::string_view::npos ||
          PQtransactionStatus(pg_) != PQTRANS_IDLE)
        throw;
      forget(sql);
      const Prepared& again = prepare(ctx, sql);
      return execPrepared(ctx, again, args);
    }
  }

  // The connection's statement for `sql`, for these arguments.
  const Prepared& prepared(const Ctx& ctx, std::string_view sql, driver::Args args) {
    const Prepared& p = prepare(ctx, sql);
    if (p.params.size() != args.size()) throw errorf("sql: expected {} arguments, got {}", p.params.size(), args.size());
    return p;
  }

  void sendPrepared(const Prepared& p, driver::Args args) {
    Params params(args, p.params);
    if (!PQsendQueryPrepared(pg_, p.name.c_str(), params.count(), params.values(), params.lengths(), params.formats(), 0))
      throw connError();
  }

  Result execPrepared(const Ctx& ctx, const Prepared& p, driver::Args args) {
    sendPrepared(p, args);
    return collect(ctx);
  }

  // Through the unnamed statement, which PostgreSQL plans for these arguments; the kept one only
  // told the parameters' types.
  Result execPlanned(const Ctx& ctx, std::string_view sql, const Prepared& p, driver::Args args) {
    Params params(args, p.params);
    std::string text(sql);
    if (!PQsendQueryParams(pg_, text.c_str(), params.count(), p.params.data(), params.values(), params.lengths(),
                           params.formats(), 0))
      throw connError();
    return collect(ctx);
  }

  const Prepared& prepare(const Ctx& ctx, std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
    if (cache_.size() >= kCachedStatements) {
      simple(ctx, "DEALLOCATE ALL");
      cache_.clear();
    }
    Prepared p;
    p.name = "sv" + std::to_string(++next_);
    std::string text(sql);
    if (!PQsendPrepare(pg_, p.name.c_str(), text.c_str(), 0, nullptr)) throw connError();
    collect(ctx);
    if (!PQsendDescribePrepared(pg_, p.name.c_str())) throw connError();
    Result d = collect(ctx);
    int n = PQnparams(d.get());
    p.params.resize(n);
    for (int i = 0; i < n; ++i) p.params[i] = PQparamtype(d.get(), i);
    return cache_.emplace(std::move(text), std::move(p)).first->second;
  }

  void forget(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) return;
    std::string stmt = "DEALLOCATE " + it->second.name;
    cache_.erase(it);
    try {
      simple(Ctx(), stmt.c_str());
    } catch (...) {  // clean-up: a kept statement left behind is harmless; the next uses a new name
    }
  }

  Result simple(const Ctx& ctx, const char* sql) {
    ctx.check();
    settle();
    if (!PQsendQuery(pg_, sql)) throw connError();
    return collect(ctx);
  }

  // Waits for every result of what was sent and returns the last one; throws the first error.
  // When the context ends meanwhile the server is asked to cancel, and the context's error is
  // thrown once the statement has stopped.
  Result collect(const Ctx& ctx) {
    bool cancelled = false;
    steady::time_point giveUp{};
    Result last;
    std::optional<Error> failure;
    while (true) {
      // The worker's core is free for another job while the answer is on its way.
      std::optional<PeerWait> waiting;
      while (PQisBusy(pg_)) {
        if (!waiting) waiting.emplace();
        if (!cancelled && ctx.done()) {
          cancelled = true;
          giveUp = steady::now() + kCancelGrace;
          char err[256];
          if (!cancel_ || !PQcancel(cancel_, err, sizeof err)) giveUp = steady::now();
        }
        auto wait = kSlice;
        if (cancelled) {
          auto now = steady::now();
          if (now >= giveUp) {
            broken_ = true;
            ctx.check();
            throw Error(ErrUnavailable, "the server did not stop the cancelled statement");
          }
        } else if (auto dl = ctx.deadline()) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - steady::now()) + 1ms;
          if (left < wait) wait = std::max(left, std::chrono::milliseconds(0));
        }
        pollfd fd{PQsocket(pg_), POLLIN, 0};
        if (fd.fd < 0) throw connError();
        int rc = ::poll(&fd, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
        if (rc < 0 && errno != EINTR) throw connError();
        if (rc > 0 && !PQconsumeInput(pg_)) throw connError();
      }
      Result r(PQgetResult(pg_));
      if (!r) break;
      switch (PQresultStatus(r.get())) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY: last = std::move(r); break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          broken_ = true;
          throw Error("sql: COPY is not supported");
        default:
          if (!failure) failure = resultError(r.get());
          break;
      }
    }
    if (PQstatus(pg_) != CONNECTION_OK) throw connError();
    if (failure) {
      // A statement stopped by its context reports the context's end, not the server's words.
      if (cancelled) ctx.check();
      throw *failure;
    }
    if (!last) throw Error("sql: the server sent no result");
    return last;
  }

  Error resultError(const PGresult* r) {
    auto sqlstate = field(r, PG_DIAG_SQLSTATE);
    auto primary = field(r, PG_DIAG_MESSAGE_PRIMARY);
    if (sqlstate.empty() || primary.empty()) {
      if (PQstatus(pg_) != CONNECTION_OK) return connError();
      return Error(oneLine(PQresultErrorMessage(r)));
    }
    auto severity = field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity.empty()) severity = "ERROR";
    return Error(fmt::format("{}: {} (SQLSTATE {})", severity, primary, sqlstate));
  }

  // The connection failed or is gone; it is not reused.
  Error connError() {
    broken_ = true;
    std::string msg = oneLine(PQerrorMessage(pg_));
    if (msg.empty()) msg = "the connection to the server was lost";
    return Error(ErrUnavailable, msg);
  }

  PGconn* pg_;
  PGcancel* cancel_;
  bool broken_ = false;
  bool queued_ = false;  // a sent statement's answer is still to be read
  std::uint64_t next_ = 0;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Prepared, Hash, std::equal_to<>> cache_;
};

}  // namespace

namespace detail {

Dialer::Dialer(const std::string& connString, bool own) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(connString.c_str(), &err);
  if (!opts) {
    std::string msg = err ? oneLine(err) : "out of memory";
    PQfreemem(err);
    throw wrap(Error(msg), "parsing the postgres connection string");
  }
  std::string options;
  for (auto* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    if (std::string_view(o->keyword) == "options") {
      options = o->val;
      continue;
    }
    if (std::string_view(o->keyword) == "client_encoding") continue;
    keys_.emplace_back(o->keyword);
    values_.emplace_back(o->val);
  }
  PQconninfoFree(opts);
  // Every connection starts in UTC, so CURRENT_TIMESTAMP is the stored time, and in UTF-8; the
  // forms of times and bytes that the columns are read in are fixed whatever the server's
  // defaults.
  if (!options.empty()) options += ' ';
  options += "-c TimeZone=UTC -c DateStyle=ISO,YMD -c bytea_output=hex";
  // No JIT: compiling a report's plan (its estimate inflated by per-line sub-selects) took two
  // seconds of a three-second report, and the short statements of the day never gain from it.
  options += " -c jit=off";
  if (own) {
    // Probes both ways after 30 s of silence, every 10 s, given up after three: the database
    // ends the session of a server that died or was cut off within about a minute, and with it
    // the session's locks, and this side notices a database that is gone as soon.
    options += " -c tcp_keepalives_idle=30 -c tcp_keepalives_interval=10 -c tcp_keepalives_count=3";
    for (auto [k, v] : {std::pair{"keepalives", "1"}, {"keepalives_idle", "30"}, {"keepalives_interval", "10"},
                        {"keepalives_count", "3"}}) {
      keys_.emplace_back(k);
      values_.emplace_back(v);
    }
  }
  keys_.emplace_back("options");
  values_.emplace_back(std::move(options));
  keys_.emplace_back("client_encoding");
  values_.emplace_back("UTF8");
}

PGconn* Dialer::dial(const Ctx& ctx) const {
  ctx.check();
  std::vector<const char*> k, v;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    k.push_back(keys_[i].c_str());
    v.push_back(values_[i].c_str());
  }
  k.push_back(nullptr);
  v.push_back(nullptr);
  PGconn* pg = PQconnectStartParams(k.data(), v.data(), 0);
  if (!pg) throw Error(ErrUnavailable, "out of memory");
  auto fail = [&](std::string msg) -> Error {
    PQfinish(pg);
    return Error(ErrUnavailable, std::move(msg));
  };
  if (PQstatus(pg) == CONNECTION_BAD) throw fail(oneLine(PQerrorMessage(pg)));
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  PeerWait waiting;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) throw fail(oneLine(PQerrorMessage(pg)));
    pollfd fd{PQsocket(pg), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int rc = 0;
    while (rc == 0) {
      if (ctx.done()) {
        PQfinish(pg);
        ctx.check();
      }
      rc = ::poll(&fd, 1, static_cast<int>(kSlice.count()));
      if (rc < 0 && errno == EINTR) rc = 0;
    }
    if (rc < 0) throw fail(std::strerror(errno));
    st = PQconnectPoll(pg);
  }
  return pg;
}

}  // namespace detail

namespace {

class Connector final : public driver::Connector {
 public:
  explicit Connector(const std::string& connString) : dialer_(connString, false) {}
  std::unique_ptr<driver::Conn> connect(const Ctx& ctx) override { return std::make_unique<Conn>(dialer_.dial(ctx)); }

 private:
  detail::Dialer dialer_;
};

}  // namespace

std::unique_ptr<driver::Connector> NewConnector(const std::string& connString) {
  return std::make_unique<Connector>(connString);
}

std::unique_ptr<driver::Conn> ConnectOwn(const Ctx& ctx, const std::string& connString) {
  return std::make_unique<Conn>(detail::Dialer(connString, true).dial(ctx));
}

std::string RoleOf(const std::string& connString) {
  std::string_view s = connString;
  if (!s.starts_with("postgres://") && !s.starts_with("postgresql://")) return "";
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(connString.c_str(), &err);
  if (!opts) {
    PQfreemem(err);
    return "";
  }
  std::string user;
  for (auto* o = opts; o->keyword; ++o)
    if (std::string_view(o->keyword) == "user" && o->val) user = o->val;
  PQconninfoFree(opts);
  return user;
}

}  // namespace sv::store::postgres
