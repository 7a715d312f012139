#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "backends.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support.hpp"

namespace sv::store {
namespace {

using namespace std::chrono_literals;
using testing::Backend;
using testing::count;
using testing::errorOf;
using testing::throwsKind;

// The handle's behaviour that both databases share.
class DBTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    SV_OPEN_BACKEND(store, GetParam());
    db = store->open();
    db->Exec(ctx, "CREATE TABLE t (id " + store->idColumn() + ", n BIGINT, flag BIGINT, r " + store->realType() +
                      ", s TEXT, at TEXT)");
  }
  bool postgres() const { return store->postgres(); }
  std::unique_ptr<testing::TestStore> store;
  Ctx ctx;
  std::unique_ptr<DB> db;
};

// The handle over made-up dialects, on SQLite.
class DBOnSQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = sqlite::Open(ctx, dir.file("db.sqlite"));
    db->Exec(ctx, "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, n INTEGER, flag INTEGER, r REAL, s TEXT, at TEXT)");
  }
  testing::TempDir dir;
  Ctx ctx;
  std::unique_ptr<DB> db;
};

TEST_P(DBTest, ArgumentsAndColumnsKeepTheirValues) {
  std::string owned = "owned text";
  std::string_view view = std::string_view("a view, not terminated").substr(0, 6);
  Time at = Time{std::chrono::sys_days{std::chrono::year{2024} / 3 / 5}} + 4h + 6min + 7s + 890ms;
  db->Exec(ctx, "INSERT INTO t (n, flag, r, s, at) VALUES (?, ?, ?, ?, ?)", std::int64_t{9007199254740993}, true, 2.5, owned, at);
  db->Exec(ctx, "INSERT INTO t (n, flag, r, s, at) VALUES (?, ?, ?, ?, ?)", -7, false, std::optional<double>{}, view, nullptr);
  db->Exec(ctx, "INSERT INTO t (n, flag, r, s, at) VALUES (?, ?, ?, ?, ?)", std::optional<int>{3}, 0, 1, "", std::optional<Time>{});

  auto rows = db->Query(ctx, "SELECT n, flag, r, s, at FROM t ORDER BY id");
  ASSERT_TRUE(rows.next());
  EXPECT_EQ(rows.get<std::int64_t>(0), 9007199254740993);
  EXPECT_TRUE(rows.get<bool>(1));
  EXPECT_EQ(rows.get<double>(2), 2.5);
  EXPECT_EQ(rows.get<std::string>(3), "owned text");
  // A time is stored as the UTC text of SQLTime and read back through ParseSQLTime.
  EXPECT_EQ(rows.get<std::string>(4), "2024-03-05 04:06:07");
  EXPECT_EQ(rows.get<Time>(4), at - 890ms);

  ASSERT_TRUE(rows.next());
  int n = 0;
  bool flag = true;
  std::optional<double> r = 1.0;
  std::string s;
  std::optional<Time> when = Time{};
  rows.scan(n, flag, r, s, when);
  EXPECT_EQ(n, -7);
  EXPECT_FALSE(flag);
  EXPECT_FALSE(r);
  EXPECT_EQ(s, "a view");
  EXPECT_FALSE(when);

  ASSERT_TRUE(rows.next());
  EXPECT_EQ(rows.get<std::optional<std::int64_t>>(0), 3);
  EXPECT_EQ(rows.get<double>(2), 1.0);
  EXPECT_EQ(rows.get<std::string>(3), "");  // an empty text is a text, not NULL
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t WHERE s = '' AND s IS NOT NULL"), 1);
  EXPECT_FALSE(rows.next());
}

TEST_P(DBTest, ATimeTextWithAnOffsetIsReadAtItsInstant) {
  db->Exec(ctx, "INSERT INTO t (at) VALUES ('2024-03-05T09:36:07+05:30')");
  Time at;
  db->QueryRow(ctx, "SELECT at FROM t").scan(at);
  EXPECT_EQ(SQLTime(at), "2024-03-05 04:06:07");
}

TEST_P(DBTest, ColumnsThatDoNotFitTheirTargetAreErrors) {
  db->Exec(ctx, "INSERT INTO t (n, flag, s) VALUES (NULL, 2, 'abc')");
  auto rows = db->Query(ctx, "SELECT n, flag, s FROM t");
  EXPECT_THROW(rows.get<std::int64_t>(0), Error);  // before next()
  ASSERT_TRUE(rows.next());
  EXPECT_NE(errorOf([&] { rows.get<std::int64_t>(0); }).find("NULL"), std::string::npos);
  EXPECT_FALSE(rows.get<std::optional<std::int64_t>>(0));
  EXPECT_THROW(rows.get<bool>(1), Error);
  EXPECT_THROW(rows.get<std::int64_t>(2), Error);
  EXPECT_THROW(rows.get<Time>(2), Error);
  EXPECT_THROW(rows.get<std::string>(3), Error);
  std::string a, b;
  EXPECT_THROW(rows.scan(a, b), Error);
}

TEST_P(DBTest, AResultSetMovedAwayHasNoCurrentRow) {
  db->Exec(ctx, "INSERT INTO t (n) VALUES (4)");
  auto rows = db->Query(ctx, "SELECT n FROM t");
  ASSERT_TRUE(rows.next());
  Rows taken(std::move(rows));
  EXPECT_THROW(rows.get<std::int64_t>(0), Error);
  EXPECT_EQ(taken.get<std::int64_t>(0), 4);
}

TEST_P(DBTest, QueryRowReportsItsErrorsWhenScanned) {
  std::int64_t n = 0;
  auto none = db->QueryRow(ctx, "SELECT n FROM t");
  EXPECT_TRUE(throwsKind([&] { none.scan(n); }, ErrNoRows));
  // A statement that cannot be prepared fails at the scan, not at the call.
  auto bad = db->QueryRow(ctx, "SELECT nope FROM t");
  EXPECT_NE(errorOf([&] { bad.scan(n); }).find(postgres() ? "column \"nope\" does not exist" : "no such column"),
            std::string::npos);
}

TEST_P(DBTest, AMissingRowIsNoneAndAFailureStaysAFailure) {
  db->Exec(ctx, "INSERT INTO t (n, s) VALUES (7, 'seven')");
  std::int64_t n = -1;
  std::string s = "untouched";
  EXPECT_FALSE(db->QueryRow(ctx, "SELECT n, s FROM t WHERE n = ?", 8).found(n, s));
  EXPECT_EQ(n, -1);
  EXPECT_EQ(s, "untouched");
  EXPECT_TRUE(db->QueryRow(ctx, "SELECT n, s FROM t WHERE n = ?", 7).found(n, s));
  EXPECT_EQ(n, 7);
  EXPECT_EQ(s, "seven");
  // Only "no row" is none: a statement that fails, or a context that is over, throws.
  EXPECT_THROW(db->QueryRow(ctx, "SELECT nope FROM t").found(n), Error);
  auto [over, cancel] = ctx.withCancel();
  cancel();
  EXPECT_TRUE(throwsKind([&] { db->QueryRow(over, "SELECT n FROM t").found(n); }, ErrCanceled));
}

TEST_P(DBTest, OnRunsOnTheCallersTransactionOrTheHandle) {
  auto total = [&](On on) {
    std::int64_t n = 0;
    on.QueryRow(ctx, "SELECT COUNT(*) FROM t").scan(n);
    return n;
  };
  // Inside a transaction its reads see its own writes, and InTx joins it rather than nesting.
  try {
    db->InTx(ctx, [&](Tx& tx) {
      On on(*db, tx);
      on.InsertID(ctx, "INSERT INTO t (n) VALUES (1)");
      on.InTx(ctx, [&](On& inner) { inner.Exec(ctx, "INSERT INTO t (n) VALUES (2)"); });
      EXPECT_EQ(total(on), 2);
      throw Error("roll it all back");
    });
  } catch (const Error&) {
  }
  EXPECT_EQ(total(*db), 0);
  // On the handle, InTx is a transaction of its own, committed when fn returns.
  On on(*db);
  on.InTx(ctx, [&](On& tx) { tx.Exec(ctx, "INSERT INTO t (n) VALUES (3)"); });
  EXPECT_EQ(total(*db), 1);
}

TEST_P(DBTest, HasTableAnswersForTablesThatExistAndNot) {
  EXPECT_TRUE(HasTable(ctx, *db, "t"));
  EXPECT_FALSE(HasTable(ctx, *db, "visits"));
  auto [over, cancel] = ctx.withCancel();
  cancel();
  EXPECT_THROW(HasTable(over, *db, "t"), Error);
}

TEST_P(DBTest, AResultSetHoldsItsConnectionUntilItEnds) {
  db->Exec(ctx, "INSERT INTO t (n) VALUES (1), (2)");
  {
    auto rows = db->Query(ctx, "SELECT n FROM t");
    ASSERT_TRUE(rows.next());
    EXPECT_EQ(db->pool().stats().inUse, 1);
    ASSERT_TRUE(rows.next());
    EXPECT_FALSE(rows.next());
    EXPECT_EQ(db->pool().stats().inUse, 0);  // read to its end
  }
  auto rows = db->Query(ctx, "SELECT n FROM t");
  ASSERT_TRUE(rows.next());
  rows.close();
  EXPECT_EQ(db->pool().stats().inUse, 0);
}

TEST_P(DBTest, TheSameStatementCanRunWhileItsEarlierResultIsStillOpen) {
  db->Exec(ctx, "INSERT INTO t (n) VALUES (1), (2), (3)");
  std::vector<std::int64_t> pairs;
  db->InTx(ctx, [&](Tx& tx) {
    // Bounded: an outer cursor that is reset by the inner one would start over for ever.
    for (auto outer = tx.Query(ctx, "SELECT n FROM t ORDER BY n"); pairs.size() < 20 && outer.next();)
      for (auto inner = tx.Query(ctx, "SELECT n FROM t ORDER BY n"); pairs.size() < 20 && inner.next();)
        pairs.push_back(outer.get<std::int64_t>(0) * 10 + inner.get<std::int64_t>(0));
  });
  EXPECT_EQ(pairs, (std::vector<std::int64_t>{11, 12, 13, 21, 22, 23, 31, 32, 33}));
}

TEST_P(DBTest, ATextOfTwoStatementsIsRefusedAndRunsNeither) {
  auto text = errorOf([&] { db->Exec(ctx, "INSERT INTO t (n) VALUES (1); INSERT INTO t (n) VALUES (2)"); });
  EXPECT_NE(text.find(postgres() ? "cannot insert multiple commands" : "more than one statement"), std::string::npos);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t"), 0);
  // A trailing semicolon or comment is still one statement.
  db->Exec(ctx, "INSERT INTO t (n) VALUES (1); -- done");
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t"), 1);
}

TEST_P(DBTest, InsertIDReturnsTheNewRowsIdOnThePoolAndOnATransaction) {
  auto a = db->InsertID(ctx, "INSERT INTO t (n) VALUES (?)", 1);
  auto b = db->InsertID(ctx, "INSERT INTO t (n) VALUES (?)", 2);
  EXPECT_GT(a, 0);
  EXPECT_EQ(b, a + 1);
  std::int64_t c = 0;
  db->InTx(ctx, [&](Tx& tx) { c = tx.InsertID(ctx, "INSERT INTO t (n) VALUES (?)", 3); });
  std::int64_t n = 0;
  db->QueryRow(ctx, "SELECT n FROM t WHERE id = ?", c).scan(n);
  EXPECT_EQ(n, 3);
}

// A database that reads new ids back with RETURNING (SQLite understands it too).
class ReturningDialect final : public Dialect {
 public:
  std::string_view Name() const noexcept override { return "returning"; }
  std::string_view Rebind(std::string_view sql, std::string&) const override { return sql; }
  bool ReturnsInsertID() const noexcept override { return true; }
};

TEST_P(DBTest, InsertIDWithReturningReadsTheIdAndReportsAnInsertOfNothing) {
  // PostgreSQL's own dialect reads ids back with RETURNING; on SQLite a dialect that asks for it.
  std::unique_ptr<DB> returning;
  if (!postgres()) returning = New(sqlite::NewPool(store->sqlitePath()), std::make_unique<ReturningDialect>());
  DB* rdb = postgres() ? db.get() : returning.get();
  rdb->Exec(ctx, "CREATE TABLE u (id " + std::string(postgres() ? "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY" : "INTEGER PRIMARY KEY") +
                     ", code TEXT UNIQUE)");
  auto id = rdb->InsertID(ctx, "INSERT INTO u (code) VALUES (?)", "a");
  EXPECT_EQ(id, 1);
  std::int64_t inTx = 0;
  rdb->InTx(ctx, [&](Tx& tx) { inTx = tx.InsertID(ctx, "INSERT INTO u (code) VALUES (?)", "b"); });
  EXPECT_EQ(inTx, 2);
  EXPECT_TRUE(throwsKind(
      [&] { rdb->InsertID(ctx, "INSERT INTO u (code) VALUES (?) ON CONFLICT (code) DO NOTHING", "a"); }, ErrNoRows));
}

TEST_P(DBTest, InTxCommitsOrLeavesNothingBehind) {
  db->InTx(ctx, [&](Tx& tx) { tx.Exec(ctx, "INSERT INTO t (n) VALUES (1)"); });
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t"), 1);

  // An sv::Error from fn comes back unchanged and nothing of fn stays.
  static const ErrorKind ErrTest{"test refusal"};
  try {
    db->InTx(ctx, [&](Tx& tx) {
      tx.Exec(ctx, "INSERT INTO t (n) VALUES (2)");
      throw refuse(ErrTest, 409);
    });
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrTest));
    EXPECT_TRUE(e.isRefusal());
    EXPECT_STREQ(e.what(), "test refusal");
  }
  // Any other exception goes on unchanged as well.
  EXPECT_THROW(db->InTx(ctx,
                        [&](Tx& tx) {
                          tx.Exec(ctx, "INSERT INTO t (n) VALUES (3)");
                          throw std::logic_error("fault");
                        }),
               std::logic_error);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t"), 1);
  // The connection went back clean: no transaction is left open on it.
  db->Exec(ctx, "INSERT INTO t (n) VALUES (4)");
  auto other = store->open();
  EXPECT_EQ(count(*other, "SELECT COUNT(*) FROM t"), 2);
}

TEST_P(DBTest, ATransactionThatCannotBeginSaysSo) {
  auto [done, cancel] = ctx.withCancel();
  cancel();
  auto text = errorOf([&, &done = done] { db->InTx(done, [](Tx&) {}); });
  EXPECT_EQ(text, "begin transaction: context canceled");
}

TEST_P(DBTest, AFinishedTransactionRefusesFurtherStatements) {
  Tx tx = db->begin(ctx);
  tx.Exec(ctx, "INSERT INTO t (n) VALUES (1)");
  tx.Commit(ctx);
  EXPECT_TRUE(throwsKind([&] { tx.Exec(ctx, "INSERT INTO t (n) VALUES (2)"); }, ErrTxDone));
  EXPECT_TRUE(throwsKind([&] { tx.Commit(ctx); }, ErrTxDone));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t"), 1);
}

TEST_P(DBTest, ATransactionTheDatabaseEndedRunsNothingMoreOutsideIt) {
  db->Exec(ctx, "CREATE UNIQUE INDEX t_n ON t (n)");
  Tx tx = db->begin(ctx);
  tx.Exec(ctx, "INSERT INTO t (n) VALUES (1)");
  if (postgres()) {
    // A failed statement spoils a PostgreSQL transaction: nothing more runs in it, and its commit
    // is a failure, not a success that silently rolled back.
    EXPECT_THROW(tx.Exec(ctx, "INSERT INTO t (n) VALUES (1)"), Error);
    EXPECT_NE(errorOf([&] { tx.Exec(ctx, "INSERT INTO t (n) VALUES (2)"); }).find("SQLSTATE 25P02"), std::string::npos);
    EXPECT_NE(errorOf([&] { tx.Commit(ctx); }).find("rollback"), std::string::npos);
  } else {
    // ROLLBACK on conflict ends the transaction inside SQLite, as an interrupted write can.
    EXPECT_THROW(tx.Exec(ctx, "INSERT OR ROLLBACK INTO t (n) VALUES (1)"), Error);
    EXPECT_TRUE(throwsKind([&] { tx.Exec(ctx, "INSERT INTO t (n) VALUES (2)"); }, ErrTxDone));
  }
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t"), 0);
  db->Exec(ctx, "INSERT INTO t (n) VALUES (3)");  // the connection went back in order
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t"), 1);
}

// Two people saving at once through the same read-then-write transaction: the later one waits
// for the earlier and reads what it wrote, so neither fails and no update is lost.
TEST_P(DBTest, TwoWritersThroughTheSameReadThenWriteTransactionRunOneAfterTheOther) {
  db->Exec(ctx, "INSERT INTO t (n) VALUES (0)");
  std::atomic<int> read{0};
  auto writer = [&] {
    Ctx own;
    db->InTx(own, [&](Tx& tx) {
      std::int64_t n = -1;
      tx.QueryRow(own, "SELECT n FROM t WHERE id = 1 FOR UPDATE").scan(n);
      // Room for the other writer to read the same row before this one writes, where it can.
      ++read;
      for (int i = 0; i < 50 && read < 2; ++i) std::this_thread::sleep_for(10ms);
      tx.Exec(own, "UPDATE t SET n = ? WHERE id = 1", n + 1);
    });
  };
  std::exception_ptr failed[2];
  std::thread other([&] {
    try {
      writer();
    } catch (...) {
      failed[1] = std::current_exception();
    }
  });
  try {
    writer();
  } catch (...) {
    failed[0] = std::current_exception();
  }
  other.join();
  for (auto& f : failed)
    if (f) ADD_FAILURE() << errorOf([&] { std::rethrow_exception(f); });
  EXPECT_EQ(count(*db, "SELECT n FROM t WHERE id = 1"), 2);
}

// Eight desks taking the next number at once, each reading the highest and writing it plus one
// after a pause in which the others could read the same: every number is distinct and no desk
// fails.
TEST_P(DBTest, NumbersTakenUnderTheCounterLockAreDistinctUnderConcurrentWriters) {
  db->Exec(ctx, "CREATE TABLE codes (n BIGINT NOT NULL UNIQUE)");
  constexpr int kDesks = 8;
  std::exception_ptr failed[kDesks];
  std::vector<std::thread> desks;
  for (int d = 0; d < kDesks; ++d)
    desks.emplace_back([&, d] {
      try {
        Ctx own;
        db->InTx(own, [&](Tx& tx) {
          LockCounter(own, tx, "codes");
          std::int64_t next = 0;
          tx.QueryRow(own, "SELECT COALESCE(MAX(n), 0) + 1 FROM codes").scan(next);
          std::this_thread::sleep_for(20ms);
          tx.Exec(own, "INSERT INTO codes (n) VALUES (?)", next);
        });
      } catch (...) {
        failed[d] = std::current_exception();
      }
    });
  for (auto& t : desks) t.join();
  for (auto& f : failed)
    if (f) ADD_FAILURE() << errorOf([&] { std::rethrow_exception(f); });
  EXPECT_EQ(count(*db, "SELECT COUNT(DISTINCT n) FROM codes"), kDesks);
  EXPECT_EQ(count(*db, "SELECT MAX(n) FROM codes"), kDesks);
}

// A writer that holds the lock past the busy timeout makes the database out of reach for the
// moment (answered 503), not a fault: both a transaction and a lone write say so.
TEST_F(DBOnSQLiteTest, ALockHeldPastTheBusyTimeoutIsUnavailable) {
  Tx holder = db->begin(ctx);
  auto other = db->reserve(ctx);
  other->Exec(ctx, "PRAGMA busy_timeout = 50");
  EXPECT_TRUE(throwsKind([&] { other->Begin(ctx); }, ErrUnavailable));
  EXPECT_TRUE(throwsKind([&] { other->Exec(ctx, "INSERT INTO t (n) VALUES (1)"); }, ErrUnavailable));
  holder.Rollback();
  other->Exec(ctx, "INSERT INTO t (n) VALUES (2)");
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t"), 1);
  other->giveBack();
}

// Rewrites a made-up table name, so that a statement works only when it was passed through the
// dialect.
class RenamingDialect final : public Dialect {
 public:
  std::string_view Name() const noexcept override { return "renaming"; }
  std::string_view Rebind(std::string_view sql, std::string& buf) const override {
    static constexpr std::string_view from = "the_table", to = "t";
    auto at = sql.find(from);
    if (at == std::string_view::npos) return sql;
    buf.assign(sql);
    for (auto p = buf.find(from); p != std::string::npos; p = buf.find(from, p + to.size())) buf.replace(p, from.size(), to);
    return buf;
  }
  bool ReturnsInsertID() const noexcept override { return false; }
};

TEST_F(DBOnSQLiteTest, TransactionStatementsAreRewrittenAndScriptsAreNot) {
  auto rdb = New(sqlite::NewPool(dir.file("db.sqlite")), std::make_unique<RenamingDialect>());
  rdb->InTx(ctx, [&](Tx& tx) {
    tx.Exec(ctx, "INSERT INTO the_table (n) VALUES (?)", 5);
    std::int64_t n = 0;
    tx.QueryRow(ctx, "SELECT n FROM the_table").scan(n);
    EXPECT_EQ(n, 5);
    auto rows = tx.Query(ctx, "SELECT COUNT(*) FROM the_table");
    ASSERT_TRUE(rows.next());
    EXPECT_EQ(rows.get<int>(0), 1);
    rows.close();
    tx.ExecScript(ctx, "CREATE TABLE the_table (x); INSERT INTO the_table VALUES (1);");
  });
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM the_table"), 1);  // created under its own name
  EXPECT_EQ(rdb->Rebind("SELECT * FROM the_table"), "SELECT * FROM t");
}

TEST_P(DBTest, NoStatementStartsOnAContextThatIsOver) {
  auto [cancelled, cancel] = ctx.withCancel();
  cancel();
  EXPECT_TRUE(throwsKind([&, &c = cancelled] { db->Exec(c, "INSERT INTO t (n) VALUES (1)"); }, ErrCanceled));
  auto past = ctx.withDeadline(Ctx::Clock::now() - 1s);
  EXPECT_TRUE(throwsKind([&] { db->Exec(past, "INSERT INTO t (n) VALUES (1)"); }, ErrDeadlineExceeded));
  std::int64_t n = 0;
  auto row = db->QueryRow(past, "SELECT COUNT(*) FROM t");
  EXPECT_TRUE(throwsKind([&] { row.scan(n); }, ErrDeadlineExceeded));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t"), 0);
}

// Long enough that it only ends early when it is stopped.
std::string longStatement(bool postgres) {
  return postgres ? "SELECT COUNT(*) FROM pg_sleep(60)"
                  : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 50000000) SELECT COUNT(*) FROM c";
}

TEST_P(DBTest, ADeadlineStopsARunningStatement) {
  auto soon = ctx.withTimeout(100ms);
  std::int64_t n = 0;
  auto row = db->QueryRow(soon, longStatement(postgres()));
  EXPECT_TRUE(throwsKind([&] { row.scan(n); }, ErrDeadlineExceeded));
  // The connection serves the next statement.
  EXPECT_EQ(count(*db, "SELECT 7"), 7);
}

TEST_P(DBTest, CancellingStopsARunningStatement) {
  auto [c, cancel] = ctx.withCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  EXPECT_TRUE(throwsKind([&, &c = c] { db->Exec(c, longStatement(postgres())); }, ErrCanceled));
  canceller.join();
  EXPECT_EQ(count(*db, "SELECT 7"), 7);
}

INSTANTIATE_TEST_SUITE_P(Databases, DBTest, testing::BothBackends, testing::backendName);

}  // namespace
}  // namespace sv::store
