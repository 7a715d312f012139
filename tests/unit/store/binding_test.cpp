/*
 * Checks how the database handle ties a context to one pooled connection with a clinic set on it,
 * and how that connection goes back. Each test binds a context through a fake tenant dialect over
 * a real SQLite pool, runs statements on it, then releases it. The clinic is read back from the
 * connection itself, while the pool's counts show whether a connection is held, idle or closed.
 * The fixture keeps a pointer to the dialect, so a test can make setting or clearing fail and
 * count the calls.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "store/binding.hpp"
#include "store/db.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support.hpp"

namespace sv::store {
namespace {

using namespace std::chrono_literals;
using testing::errorOf;
using testing::throwsKind;

// A tenant dialect over SQLite: the clinic is kept in a temporary table, which like a
// PostgreSQL session setting belongs to one connection. It records its calls and can be told to
// fail.
class FakeTenant final : public Dialect, public TenantDialect {
 public:
  std::string_view Name() const noexcept override { return "fake"; }
  std::string_view Rebind(std::string_view sql, std::string&) const override { return sql; }
  bool ReturnsInsertID() const noexcept override { return false; }

  // The clinic is recorded before the refusal, so binds lists attempts, not successes. The
  // statements go through conn because a temporary table exists only on the connection that made
  // it.
  void BindTenant(const Ctx& ctx, Reserved& conn, std::int64_t clinicID) override {
    binds.push_back(clinicID);
    if (failBind) throw errorf("binding the connection to clinic {}: refused by the test", clinicID);
    // A pooled connection may still have the table from an earlier binding, so it is made only if
    // absent and then emptied, leaving one row after the insert.
    conn.ExecScript(ctx, "CREATE TEMP TABLE IF NOT EXISTS tenant (id INTEGER); DELETE FROM temp.tenant;");
    conn.Exec(ctx, "INSERT INTO temp.tenant (id) VALUES (?)", clinicID);
  }
  // Counts the call even when it then fails. Clearing removes the row but leaves the table in
  // place.
  void ReleaseTenant(const Ctx& ctx, Reserved& conn) override {
    ++releases;
    if (failRelease) throw Error("clearing refused by the test");
    conn.Exec(ctx, "DELETE FROM temp.tenant");
  }

  std::vector<std::int64_t> binds;
  int releases = 0;
  bool failBind = false;
  bool failRelease = false;
};

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = std::make_unique<FakeTenant>();
    // Taken before the move, since the handle owns the dialect from then on; the pointer is good
    // as long as db lives.
    tenant = t.get();
    db = New(sqlite::NewPool(dir.file("b.db")), std::move(t));
    db->Exec(ctx, "CREATE TABLE t (n INTEGER)");
  }
  // The clinic set on the connection that the context's statements use; nothing on a
  // connection never bound or cleared.
  std::optional<std::int64_t> tenantOf(const Ctx& c) {
    try {
      auto rows = db->Query(c, "SELECT id FROM temp.tenant");
      if (rows.next()) return rows.get<std::int64_t>(0);
      return std::nullopt;
    } catch (const Error& e) {
      // A connection never bound has no such table, and a cleared one has the table without a row;
      // both mean no clinic. Other errors go on to the test.
      if (std::string_view(e.what()).find("no such table") != std::string_view::npos) return std::nullopt;
      throw;
    }
  }
  PoolStats stats() { return db->pool().stats(); }

  // Declared before db so that it is destroyed after it, once the handle on the file is gone.
  testing::TempDir dir;
  Ctx ctx;
  FakeTenant* tenant = nullptr;
  std::unique_ptr<DB> db;
};

TEST_F(BindingTest, ABoundContextRunsEverythingOnItsOneConnection) {
  auto [c7, release] = db->Bind(ctx, 7);
  EXPECT_EQ(ClinicFrom(c7), 7);
  EXPECT_EQ(bindingFrom(c7)->clinicID(), 7);
  EXPECT_EQ(tenantOf(c7), 7);
  db->Exec(c7, "INSERT INTO t VALUES (1)");
  db->InTx(c7, [&, &c7 = c7](Tx& tx) {
    std::int64_t id = 0;
    tx.QueryRow(c7, "SELECT id FROM temp.tenant").scan(id);
    EXPECT_EQ(id, 7);
  });
  // Still the one connection SetUp opened: the query, the insert and the transaction all shared
  // it.
  EXPECT_EQ(stats().open, 1);
  EXPECT_EQ(stats().inUse, 1);
  EXPECT_FALSE(tenantOf(ctx));  // the unbound context runs on another connection

  release();
  // A second release does nothing, as the single clearing counted below shows.
  release();
  EXPECT_EQ(tenant->releases, 1);
  EXPECT_EQ(stats().inUse, 0);
  EXPECT_EQ(stats().closed, 0u);
  // Given back clean: the next holder of that connection finds no clinic on it.
  auto r = db->reserve(ctx);
  std::int64_t rows = -1;
  // This would fail on a connection without the table, so its success also shows that r is the
  // connection that was bound.
  r->QueryRow(ctx, "SELECT COUNT(*) FROM temp.tenant").scan(rows);
  EXPECT_EQ(rows, 0);
}

TEST_F(BindingTest, BindingABoundContextAgainGivesANewConnectionAndKeepsTheFirst) {
  auto [c7, release7] = db->Bind(ctx, 7);
  auto [c8, release8] = db->Bind(c7, 8);
  EXPECT_EQ(ClinicFrom(c8), 8);
  EXPECT_EQ(ClinicFrom(c7), 7);
  EXPECT_EQ(tenantOf(c8), 8);
  EXPECT_EQ(tenantOf(c7), 7);
  EXPECT_NE(connFrom(c7), connFrom(c8));
  EXPECT_EQ(stats().inUse, 2);
  release8();
  EXPECT_EQ(tenantOf(c7), 7);
  release7();
  EXPECT_EQ(stats().inUse, 0);
}

// The failure does not come out of release(); it shows only in the pool, which closes the
// connection instead of keeping it idle with clinic 7 still set.
TEST_F(BindingTest, AConnectionWhoseClearingFailsIsNotHandedOutAgain) {
  tenant->failRelease = true;
  auto [c7, release] = db->Bind(ctx, 7);
  release();
  EXPECT_EQ(tenant->releases, 1);
  EXPECT_EQ(stats().open, 0);
  EXPECT_EQ(stats().closed, 1u);
  EXPECT_FALSE(tenantOf(ctx));
}

TEST_F(BindingTest, AfterUnbindStatementsFailAndNeverReachThePool) {
  auto [c7, release] = db->Bind(ctx, 7);
  db->Unbind(c7);
  // Read after Unbind, so an equal open count later shows that the refused statements opened no
  // connection of their own.
  auto before = stats();
  EXPECT_TRUE(throwsKind([&, &c7 = c7] { db->Exec(c7, "INSERT INTO t VALUES (1)"); }, ErrConnDone));
  EXPECT_TRUE(throwsKind([&, &c7 = c7] { db->InTx(c7, [](Tx&) {}); }, ErrConnDone));
  std::int64_t n = 0;
  auto row = db->QueryRow(c7, "SELECT COUNT(*) FROM t");
  EXPECT_TRUE(throwsKind([&] { row.scan(n); }, ErrConnDone));
  // Runs on the unbound context, which still works, and finds that the refused insert did not land
  // through another connection.
  EXPECT_EQ(testing::count(*db, "SELECT COUNT(*) FROM t"), 0);
  EXPECT_EQ(stats().open, before.open);
  EXPECT_EQ(stats().inUse, 0);
  EXPECT_EQ(ClinicFrom(c7), 7);
  ASSERT_NE(connFrom(c7), nullptr);
  EXPECT_TRUE(connFrom(c7)->givenBack());
  release();
  EXPECT_EQ(tenant->releases, 1);
}

// Release refuses new statements at once, but the open result set can still be read. The
// connection goes back when next() returns false, without a call to close().
TEST_F(BindingTest, AResultSetOpenAtReleaseKeepsItsConnectionUntilItEnds) {
  db->Exec(ctx, "INSERT INTO t VALUES (1), (2)");
  auto [c7, release] = db->Bind(ctx, 7);
  auto rows = db->Query(c7, "SELECT n FROM t ORDER BY n");
  ASSERT_TRUE(rows.next());
  release();
  EXPECT_EQ(stats().inUse, 1);
  EXPECT_TRUE(throwsKind([&, &c7 = c7] { db->Exec(c7, "INSERT INTO t VALUES (3)"); }, ErrConnDone));
  ASSERT_TRUE(rows.next());
  EXPECT_EQ(rows.get<int>(0), 2);
  EXPECT_FALSE(rows.next());
  EXPECT_EQ(stats().inUse, 0);
}

TEST_F(BindingTest, AClinicThatCannotBeSetGivesTheConnectionBackAndTheDialectsError) {
  tenant->failBind = true;
  auto text = errorOf([&] { db->Bind(ctx, 9); });
  EXPECT_EQ(text, "binding the connection to clinic 9: refused by the test");
  EXPECT_EQ(stats().inUse, 0);
  EXPECT_EQ(stats().idle, 1);
}

// Takes every connection the pool allows, so Bind has to wait until its 50 ms run out. The empty
// binds list shows the dialect was not reached.
TEST_F(BindingTest, AConnectionThatCannotBeReservedIsReportedForTheClinic) {
  std::vector<std::shared_ptr<Reserved>> all;
  for (int i = 0; i < sqlite::PoolSize; ++i) all.push_back(db->reserve(ctx));
  auto text = errorOf([&] { db->Bind(ctx.withTimeout(50ms), 7); });
  EXPECT_EQ(text, "reserving a connection for clinic 7: context deadline exceeded");
  EXPECT_TRUE(tenant->binds.empty());
}

TEST_F(BindingTest, AwayGivesTheConnectionBackMeanwhileAndBindsAgain) {
  bool ran = false;
  db->Away(ctx, [&] { ran = true; });  // unbound: only runs
  EXPECT_TRUE(ran);

  auto [c7, release] = db->Bind(ctx, 7);
  int inUseMeanwhile = -1;
  // The count is read inside the callback because the context is bound again by the time Away
  // returns.
  db->Away(c7, [&] { inUseMeanwhile = stats().inUse; });
  EXPECT_EQ(inUseMeanwhile, 0);
  EXPECT_EQ(tenant->binds, (std::vector<std::int64_t>{7, 7}));
  EXPECT_EQ(tenantOf(c7), 7);
  EXPECT_EQ(stats().inUse, 1);
  release();  // gives back the connection bound again
  // One clearing came from Away before the callback and one from release.
  EXPECT_EQ(tenant->releases, 2);
  EXPECT_EQ(stats().inUse, 0);
}

TEST_F(BindingTest, AwayWhoseBindingAgainFailsReportsItAndLeavesTheContextUnusable) {
  auto [c7, release] = db->Bind(ctx, 7);
  auto [cc, cancel] = c7.withCancel();
  // Cancelling inside the callback lets the giving back succeed and makes only the new reservation
  // fail.
  auto text = errorOf([&, &cc = cc, &cancel = cancel] { db->Away(cc, [&] { cancel(); }); });
  EXPECT_EQ(text, "reserving a connection for clinic 7: context canceled");
  // c7 itself was not cancelled, so ErrConnDone comes from the binding it shares with cc, which
  // has no connection left. The later release has nothing to clear.
  EXPECT_TRUE(throwsKind([&, &c7 = c7] { db->Exec(c7, "INSERT INTO t VALUES (1)"); }, ErrConnDone));
  EXPECT_EQ(stats().inUse, 0);
  release();
  EXPECT_EQ(tenant->releases, 1);
}

}  // namespace
}  // namespace sv::store
