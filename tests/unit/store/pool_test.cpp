#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "store/db.hpp"
#include "store/pool.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support.hpp"

namespace sv::store {
namespace {

using namespace std::chrono_literals;
using testing::count;
using testing::throwsKind;

// Waits (bounded) until the pool's state satisfies `ok`.
template <typename F>
bool eventually(const Pool& pool, F ok) {
  for (int i = 0; i < 2000; ++i) {
    if (ok(pool.stats())) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Marks a connection so that a test can tell whether it is handed out again.
void mark(driver::Conn& c) { c.exec(Ctx(), "CREATE TEMP TABLE mark (x)", {}); }
bool marked(driver::Conn& c) {
  auto cur = c.query(Ctx(), "SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'mark'", {});
  cur->next(Ctx());
  return cur->column(0).i == 1;
}

class PoolTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  Ctx ctx;
};

TEST_F(PoolTest, AStatementBeyondThePoolsSizeWaitsForAFreeConnection) {
  auto db = sqlite::Open(ctx, dir.file("p.db"));
  db->Exec(ctx, "CREATE TABLE t (n INTEGER)");
  db->Exec(ctx, "INSERT INTO t VALUES (1), (2)");
  std::vector<Rows> open;
  for (int i = 0; i < sqlite::PoolSize; ++i) {
    open.push_back(db->Query(ctx, "SELECT n FROM t"));
    ASSERT_TRUE(open.back().next());
  }
  EXPECT_EQ(db->pool().stats().open, sqlite::PoolSize);

  auto beyond = std::async(std::launch::async, [&] {
    std::int64_t n = 0;
    db->QueryRow(ctx, "SELECT COUNT(*) FROM t").scan(n);
    return n;
  });
  ASSERT_TRUE(eventually(db->pool(), [](const PoolStats& s) { return s.waiting == 1; }));
  EXPECT_EQ(db->pool().stats().open, sqlite::PoolSize);
  EXPECT_EQ(beyond.wait_for(0s), std::future_status::timeout);

  open.front().close();
  EXPECT_EQ(beyond.get(), 2);
  auto s = db->pool().stats();
  EXPECT_EQ(s.open, sqlite::PoolSize);
  EXPECT_EQ(s.waitCount, 1u);
  EXPECT_EQ(s.waiting, 0);
}

TEST_F(PoolTest, AWaitEndsWithItsContext) {
  auto pool = sqlite::NewPool(dir.file("p.db"));
  std::vector<Pool::Lease> held;
  for (int i = 0; i < sqlite::PoolSize; ++i) held.push_back(pool->acquire(ctx));

  EXPECT_TRUE(throwsKind([&] { pool->acquire(ctx.withTimeout(50ms)); }, ErrDeadlineExceeded));

  auto [c, cancel] = ctx.withCancel();
  auto waiter = std::async(std::launch::async, [&, c = c] { return throwsKind([&] { pool->acquire(c); }, ErrCanceled); });
  ASSERT_TRUE(eventually(*pool, [](const PoolStats& s) { return s.waiting == 1; }));
  cancel();
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(pool->stats().waiting, 0);

  // Nothing is handed to a caller that gave up: the connection given back serves the next one.
  held.pop_back();
  auto next = pool->acquire(ctx.withTimeout(5s));
  auto s = pool->stats();
  EXPECT_EQ(s.open, sqlite::PoolSize);
  EXPECT_EQ(s.inUse, sqlite::PoolSize);
}

TEST_F(PoolTest, ABadConnectionIsClosedInsteadOfReused) {
  auto pool = sqlite::NewPool(dir.file("p.db"));
  {
    auto l = pool->acquire(ctx);
    mark(l.conn());
  }
  {
    auto l = pool->acquire(ctx);
    EXPECT_TRUE(marked(l.conn()));  // the same connection came back
    l.markBad();
  }
  EXPECT_EQ(pool->stats().open, 0);
  EXPECT_EQ(pool->stats().closed, 1u);
  auto l = pool->acquire(ctx);
  EXPECT_FALSE(marked(l.conn()));
}

TEST_F(PoolTest, ConnectionsPastTheirLifeOrIdleTimeAreNotReused) {
  auto path = dir.file("p.db");
  {
    auto pool = sqlite::NewPool(path);
    pool->setMaxLifetime(1ms);
    auto l = pool->acquire(ctx);
    std::this_thread::sleep_for(5ms);
    l.release();
    EXPECT_EQ(pool->stats().open, 0);
  }
  {
    auto pool = sqlite::NewPool(path);
    pool->setMaxIdleTime(1ms);
    {
      auto l = pool->acquire(ctx);
      mark(l.conn());
    }
    std::this_thread::sleep_for(5ms);
    auto l = pool->acquire(ctx);
    EXPECT_FALSE(marked(l.conn()));
    EXPECT_GE(pool->stats().closed, 1u);
  }
}

TEST_F(PoolTest, TheIdleLimitClosesWhatIsBeyondIt) {
  auto pool = sqlite::NewPool(dir.file("p.db"));
  {
    std::vector<Pool::Lease> held;
    for (int i = 0; i < 3; ++i) held.push_back(pool->acquire(ctx));
  }
  EXPECT_EQ(pool->stats().idle, 3);
  pool->setMaxIdle(1);
  EXPECT_EQ(pool->stats().idle, 1);
  EXPECT_EQ(pool->stats().open, 1);
}

TEST_F(PoolTest, AClosedPoolRefusesAndWakesItsWaiters) {
  auto pool = sqlite::NewPool(dir.file("p.db"));
  std::vector<Pool::Lease> held;
  for (int i = 0; i < sqlite::PoolSize; ++i) held.push_back(pool->acquire(ctx));
  auto waiter = std::async(std::launch::async, [&] { return throwsKind([&] { pool->acquire(ctx); }, ErrUnavailable); });
  ASSERT_TRUE(eventually(*pool, [](const PoolStats& s) { return s.waiting == 1; }));
  pool->close();
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(throwsKind([&] { pool->acquire(ctx); }, ErrUnavailable));
  held.clear();  // given back after the close: closed, not kept
  EXPECT_EQ(pool->stats().open, 0);
}

// Whether the statements of `c` run on the connection that `mark` marked: the mark is a
// temporary table, which belongs to one connection.
bool seesMark(DB& db, const Ctx& c) {
  std::int64_t n = 0;
  db.QueryRow(c, "SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'mark'").scan(n);
  return n == 1;
}

TEST_F(PoolTest, ARequestsStatementsShareOneConnectionGivenBackAtItsEnd) {
  auto db = sqlite::Open(ctx, dir.file("p.db"));
  {
    RequestConn held(*db);
    db->Exec(ctx, "CREATE TEMP TABLE mark (x)");
    EXPECT_EQ(db->pool().stats().inUse, 1);  // kept between statements
    EXPECT_TRUE(seesMark(*db, ctx));
    db->InTx(ctx, [&](Tx& tx) { tx.Exec(ctx, "INSERT INTO temp.mark VALUES (1)"); });
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM temp.mark"), 1);
    {
      RequestConn inner(*db);  // adds nothing
      EXPECT_TRUE(seesMark(*db, ctx));
    }
    EXPECT_EQ(db->pool().stats().inUse, 1);
  }
  auto s = db->pool().stats();
  EXPECT_EQ(s.inUse, 0);
  EXPECT_EQ(s.open, 1);
  // Without one, statements go back to the pool one by one, as before.
  db->Exec(ctx, "SELECT 1");
  EXPECT_EQ(db->pool().stats().inUse, 0);
}

TEST_F(PoolTest, AStatementFindingTheHeldConnectionBusyTakesAnotherAndNothingLeaks) {
  auto db = sqlite::Open(ctx, dir.file("p.db"));
  db->Exec(ctx, "CREATE TABLE t (n INTEGER)");
  db->Exec(ctx, "INSERT INTO t VALUES (1), (2)");
  {
    RequestConn held(*db);
    auto rows = db->Query(ctx, "SELECT n FROM t");
    ASSERT_TRUE(rows.next());
    // Beside the open result set, on a connection of its own given back at once.
    db->Exec(ctx, "CREATE TEMP TABLE mark (x)");
    EXPECT_EQ(db->pool().stats().inUse, 1);
    EXPECT_EQ(db->pool().stats().open, 2);
    rows.close();
    EXPECT_FALSE(seesMark(*db, ctx));
    EXPECT_EQ(db->pool().stats().inUse, 1);
  }
  {
    // A result set still open when the request ends keeps its connection until it ends.
    Rows late;
    {
      RequestConn held(*db);
      late = db->Query(ctx, "SELECT n FROM t");
      ASSERT_TRUE(late.next());
    }
    EXPECT_EQ(db->pool().stats().inUse, 1);
    ASSERT_TRUE(late.next());
  }
  EXPECT_EQ(db->pool().stats().inUse, 0);
}

TEST_F(PoolTest, AwayAndReservingDoNotHoldASecondConnection) {
  auto db = sqlite::Open(ctx, dir.file("p.db"));
  RequestConn held(*db);
  db->Exec(ctx, "CREATE TEMP TABLE mark (x)");
  db->Away(ctx, [&] { EXPECT_EQ(db->pool().stats().inUse, 0); });
  db->Exec(ctx, "SELECT 1");
  EXPECT_EQ(db->pool().stats().inUse, 1);
  // A reservation takes the held connection over; the next statement takes one of its own.
  auto r = db->reserve(ctx);
  EXPECT_EQ(db->pool().stats().inUse, 1);
  r->giveBack();
  EXPECT_EQ(db->pool().stats().inUse, 0);
}

TEST_F(PoolTest, AHeldConnectionWaitsInLineAndEndsWithItsContext) {
  auto db = sqlite::Open(ctx, dir.file("p.db"));
  std::vector<Pool::Lease> taken;
  for (int i = 0; i < sqlite::PoolSize; ++i) taken.push_back(db->pool().acquire(ctx));
  RequestConn held(*db);
  EXPECT_TRUE(throwsKind([&] { db->Exec(ctx.withTimeout(30ms), "SELECT 1"); }, ErrDeadlineExceeded));
  taken.pop_back();
  db->Exec(ctx, "SELECT 1");
  EXPECT_EQ(db->pool().stats().inUse, sqlite::PoolSize);
}

}  // namespace
}  // namespace sv::store
