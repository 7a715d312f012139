// The PostgreSQL driver, dialect, handles, grants and migration lock against the real server.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "core/wait.hpp"
#include "migrations/migrations.hpp"
#include "pg.hpp"
#include "store/binding.hpp"
#include "store/db.hpp"
#include "store/driver.hpp"
#include "store/postgres/postgres.hpp"
#include "support.hpp"

namespace sv::store {
namespace {

using namespace std::chrono_literals;
using testing::errorOf;
using testing::throwsKind;

std::int64_t countOn(DB& db, const Ctx& ctx, const std::string& sql) {
  std::int64_t n = -1;
  db.QueryRow(ctx, sql).scan(n);
  return n;
}

std::string settingOn(Reserved& conn) {
  std::optional<std::string> v;
  conn.QueryRow(Ctx(), "SELECT current_setting('sorvantile.clinic_id', true)").scan(v);
  return v.value_or("");
}

// Every version of the built-in set, in order.
std::vector<std::string> allVersions() {
  std::vector<std::string> v;
  for (auto& f : migrations::Postgres()) {
    std::string_view p = f.path;
    if (f.folder || !p.ends_with(".sql")) continue;
    p.remove_prefix(std::string_view("migrations/").size());
    p.remove_suffix(4);
    v.emplace_back(p);
  }
  std::sort(v.begin(), v.end());
  return v;
}

TEST(PostgresDialect, RewritesPlaceholdersAndGroupConcatAndLeavesPlainTextAlone) {
  postgres::Dialect d;
  std::string buf;
  auto plain = std::string_view("SELECT 1 FROM clinics");
  EXPECT_EQ(d.Rebind(plain, buf).data(), plain.data());  // not copied
  EXPECT_EQ(d.Rebind("SELECT group_concat (name, ', ') FROM staff WHERE id = ? AND note = '?'"),
            "SELECT string_agg(name, ', ') FROM staff WHERE id = $1 AND note = '?'");
  EXPECT_EQ(d.Rebind("SELECT GROUP_CONCAT(a, ',') FROM t"), "SELECT string_agg(a, ',') FROM t");
  EXPECT_EQ(d.Rebind("SELECT $1, my_group_concat(x) FROM t"), "SELECT $1, my_group_concat(x) FROM t");
  EXPECT_EQ(d.Name(), "postgres");
  EXPECT_TRUE(d.ReturnsInsertID());
}

TEST(PostgresRoleOf, ReadsTheUserOfAURLOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgres://app@db.internal:5432/clinics", "app"},
      {"postgresql://sv%5Fapp:secret@127.0.0.1/clinics?sslmode=disable", "sv_app"},
      {"postgresql://db.internal/clinics", ""},
      {"user=app host=db.internal dbname=clinics", ""},
      {"postgres://app@[::1/clinics", ""},
      {"", ""},
  };
  for (auto& [url, want] : cases) EXPECT_EQ(postgres::RoleOf(url), want) << url;
}

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SV_NEED_POSTGRES(found);
    urls = found;
    pg = std::make_unique<testing::PgDatabase>(urls, testing::userOf(urls.app));
    db = postgres::Open(ctx, pg->appURL());
  }
  testing::PgURLs urls;
  std::unique_ptr<testing::PgDatabase> pg;
  Ctx ctx;
  std::unique_ptr<DB> db;
};

TEST_F(PostgresTest, ARoleThatBypassesRowLevelSecurityIsRefused) {
  // The superuser, and the migration role, which has BYPASSRLS.
  for (auto url : {pg->superURL(), pg->migrationURL()}) {
    auto text = errorOf([&] { postgres::Open(ctx, url); });
    EXPECT_EQ(text, postgres::BypassRefusal) << url;
  }
  // The migration handle takes them.
  EXPECT_EQ(countOn(*postgres::OpenForMigration(ctx, pg->superURL()), ctx, "SELECT 1"), 1);
}

TEST_F(PostgresTest, AServerThatCannotBeReachedOrAStringThatCannotBeReadSaySo) {
  // A port nothing listens on: the cluster's port plus one is as good as any.
  auto port = countOn(*db, ctx, "SELECT current_setting('port')::BIGINT");
  auto nowhere = "postgresql://nobody@127.0.0.1:" + std::to_string(port + 1) + "/x";
  try {
    postgres::Open(ctx, nowhere);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("connecting to postgres: ", 0), 0u) << e.what();
    EXPECT_TRUE(is(e, ErrUnavailable));
  }
  auto text = errorOf([&] { postgres::OpenForMigration(ctx, "postgresql://a@b/c?nonsense=1"); });
  EXPECT_EQ(text.rfind("opening postgres: parsing the postgres connection string: ", 0), 0u) << text;
}

// A ping is a round trip to the server: never one where nothing may wait, idle connection or not.
TEST_F(PostgresTest, APingAtOnceIsNeverAPeersRoundTrip) {
  db->pool().ping(ctx);
  ASSERT_GE(db->pool().stats().idle, 1);
  EXPECT_FALSE(db->pool().pingAtOnce(ctx));
}

// Each wait for the server's answer is told to the thread's watcher (the worker pool lets another
// job run meanwhile) and ends with it, also when the statement fails.
TEST_F(PostgresTest, AWaitForTheServersAnswerIsToldToTheThreadsWatcher) {
  struct Recording final : WaitWatcher {
    int begun = 0, ended = 0;
    void waitBegins() noexcept override { ++begun; }
    void waitEnds() noexcept override { ++ended; }
  } watcher;
  auto* outer = watchWaits(&watcher);
  EXPECT_EQ(countOn(*db, ctx, "SELECT COUNT(*) FROM pg_sleep(0.05)"), 1);
  int afterSleep = watcher.begun;
  EXPECT_THROW(countOn(*db, ctx, "SELECT 1 / (SELECT COUNT(*) - 1 FROM pg_sleep(0.05))"), Error);
  watchWaits(outer);
  EXPECT_GE(afterSleep, 1);
  EXPECT_GT(watcher.begun, afterSleep);
  EXPECT_EQ(watcher.begun, watcher.ended);
}

TEST_F(PostgresTest, TheApplicationHandleHasItsLimits) {
  auto s = db->pool().stats();
  EXPECT_EQ(s.maxOpen, 25);
  postgres::SizePool(*db, 3);
  EXPECT_EQ(db->pool().stats().maxOpen, 3);
  // A fourth holder waits rather than opening a fourth connection.
  std::vector<std::shared_ptr<Reserved>> held;
  for (int i = 0; i < 3; ++i) held.push_back(db->reserve(ctx));
  EXPECT_TRUE(throwsKind([&] { db->reserve(ctx.withTimeout(50ms)); }, ErrDeadlineExceeded));
  EXPECT_EQ(db->pool().stats().open, 3);
}

TEST_F(PostgresTest, EveryConnectionRunsInUTCAndSpeaksUTF8WithoutJIT) {
  std::vector<std::shared_ptr<Reserved>> conns;
  for (int i = 0; i < 3; ++i) conns.push_back(db->reserve(ctx));
  for (auto& c : conns) {
    std::string zone, encoding, jit;
    c->QueryRow(ctx, "SELECT current_setting('TimeZone'), current_setting('client_encoding'), current_setting('jit')")
        .scan(zone, encoding, jit);
    EXPECT_EQ(zone, "UTC");
    EXPECT_EQ(encoding, "UTF8");
    EXPECT_EQ(jit, "off");  // the server's default is on
  }
  // CURRENT_TIMESTAMP into a TIMESTAMP column is the stored UTC time.
  Time at;
  db->QueryRow(ctx, "SELECT CURRENT_TIMESTAMP::TIMESTAMP").scan(at);
  EXPECT_LT(std::chrono::abs(at - SystemClock().now()), 5min);
}

TEST_F(PostgresTest, ParametersAndColumnsKeepTheirTypes) {
  db->Exec(ctx,
           "CREATE TABLE v (id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, n BIGINT, small INTEGER, amount "
           "NUMERIC, ok BOOLEAN, at TIMESTAMP, body BYTEA, name TEXT, day DATE)");
  Time at = Time{std::chrono::sys_days{std::chrono::year{2024} / 3 / 5}} + 4h + 6min + 7s;
  std::string bytes("\x00\x01\xff'\\x", 6);
  std::string name = "सरिता \"Ś\" it's";
  const Value args[] = {toValue(std::int64_t{-9007199254740993}), toValue(7), toValue(12345), toValue(true),
                        toValue(at), Value::blob(bytes), toValue(name), toValue("2024-03-05")};
  db->ExecArgs(ctx, "INSERT INTO v (n, small, amount, ok, at, body, name, day) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", args);
  std::int64_t n = 0, sum = 0;
  int small = 0;
  bool ok = false;
  Time when;
  std::string whenText, body, gotName, day;
  db->QueryRow(ctx, "SELECT n, small, amount, ok, at, at, body, name, day FROM v")
      .scan(n, small, sum, ok, when, whenText, body, gotName, day);
  EXPECT_EQ(n, -9007199254740993);
  EXPECT_EQ(small, 7);
  EXPECT_EQ(sum, 12345);
  EXPECT_TRUE(ok);
  EXPECT_EQ(when, at);
  EXPECT_EQ(whenText, "2024-03-05 04:06:07");
  EXPECT_EQ(body, bytes);
  EXPECT_EQ(gotName, name);
  EXPECT_EQ(day, "2024-03-05");

  // A default CURRENT_TIMESTAMP has fractions of a second; as text it is the stored form.
  std::string stored;
  db->QueryRow(ctx, "SELECT CURRENT_TIMESTAMP::TIMESTAMP").scan(stored);
  EXPECT_EQ(stored.size(), 19u) << stored;
  // Sums of integers come back as numeric, which reads as an integer.
  db->QueryRow(ctx, "SELECT SUM(n) FROM v").scan(sum);
  EXPECT_EQ(sum, -9007199254740993);
  // A text bound where the statement wants a number is read as one; NULLs stay NULLs.
  db->QueryRow(ctx, "SELECT small FROM v WHERE n = ?", "-9007199254740993").scan(small);
  EXPECT_EQ(small, 7);
  std::optional<std::int64_t> none = 5;
  db->QueryRow(ctx, "SELECT ?::BIGINT", std::optional<int>{}).scan(none);
  EXPECT_FALSE(none);
}

TEST_F(PostgresTest, AStatementWithManyParametersBindsThemAll) {
  std::vector<Value> args;
  std::vector<std::string> texts;
  std::string sql = "SELECT ";
  for (int i = 0; i < 40; ++i) {
    sql += (i ? " + " : "") + std::string("?::BIGINT");
    args.push_back(Value::integer(i));
  }
  sql += ", CONCAT(";
  for (int i = 0; i < 20; ++i) texts.push_back(std::string(1, char('a' + i)));
  for (int i = 0; i < 20; ++i) {
    sql += (i ? ", " : "") + std::string("?::TEXT");
    args.push_back(Value::text(texts[i]));
  }
  sql += ")";
  std::int64_t sum = 0;
  std::string joined;
  db->QueryRowArgs(ctx, sql, args).scan(sum, joined);
  EXPECT_EQ(sum, 780);
  EXPECT_EQ(joined, "abcdefghijklmnopqrst");
}

TEST_F(PostgresTest, AWrongNumberOfArgumentsIsRefused) {
  auto text = errorOf([&] { db->Exec(ctx, "SELECT ?::BIGINT + ?::BIGINT", 1); });
  EXPECT_EQ(text, "sql: expected 2 arguments, got 1");
}

TEST_F(PostgresTest, AUniqueKeyFailureKeepsItsSQLSTATE) {
  db->Exec(ctx, "CREATE TABLE u (code TEXT PRIMARY KEY)");
  db->Exec(ctx, "INSERT INTO u VALUES (?)", "a");
  try {
    db->Exec(ctx, "INSERT INTO u VALUES (?)", "a");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "ERROR: duplicate key value violates unique constraint \"u_pkey\" (SQLSTATE 23505)");
    EXPECT_TRUE(IsUniqueViolation(e));
    EXPECT_FALSE(is(e, ErrUnavailable));
  }
  try {
    db->Exec(ctx, "INSERT INTO u VALUES (NULL)");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_FALSE(IsUniqueViolation(e)) << e.what();
  }
}

TEST_F(PostgresTest, AStatementKeptForReuseFollowsATableThatChanged) {
  db->Exec(ctx, "CREATE TABLE c (a BIGINT)");
  db->Exec(ctx, "INSERT INTO c VALUES (1)");
  auto r = db->reserve(ctx);
  EXPECT_EQ(r->Query(ctx, "SELECT * FROM c").columns(), 1);
  r->Exec(ctx, "ALTER TABLE c ADD COLUMN b BIGINT DEFAULT 2");
  auto rows = r->Query(ctx, "SELECT * FROM c");
  ASSERT_TRUE(rows.next());
  EXPECT_EQ(rows.columns(), 2);
  EXPECT_EQ(rows.get<std::int64_t>(1), 2);
}

TEST_F(PostgresTest, AStatementMarkedToBePlannedEachCallNeverRunsAKeptPlan) {
  db->Exec(ctx, "CREATE TABLE c (a BIGINT)");
  auto r = db->reserve(ctx);
  const std::string marked = std::string(driver::PlanEachCall) + "\nSELECT COUNT(*) FROM c WHERE a > ?";
  const std::string kept = "SELECT COUNT(*) FROM c WHERE a >= ?";
  std::int64_t n = -1;
  for (int i = 0; i < 8; ++i) {  // past the five runs after which PostgreSQL may keep a generic plan
    r->QueryRow(ctx, marked, i).scan(n);
    r->QueryRow(ctx, kept, i).scan(n);
  }
  // PostgreSQL counts the runs of each kept statement by the plan they took.
  auto runsOf = [&](const std::string& text) {
    std::int64_t runs = -1;
    r->QueryRow(ctx, "SELECT COALESCE(SUM(generic_plans + custom_plans), -1) FROM pg_prepared_statements "
                     "WHERE statement = ?", text).scan(runs);
    return runs;
  };
  EXPECT_EQ(runsOf("SELECT COUNT(*) FROM c WHERE a >= $1"), 8);
  EXPECT_EQ(runsOf(std::string(driver::PlanEachCall) + "\nSELECT COUNT(*) FROM c WHERE a > $1"), 0);
}

TEST_F(PostgresTest, AConnectionTheServerDroppedIsUnavailableAndDiscarded) {
  auto admin = postgres::OpenForMigration(ctx, pg->superURL());
  auto r = db->reserve(ctx);
  std::int64_t pid = 0;
  r->QueryRow(ctx, "SELECT pg_backend_pid()").scan(pid);
  admin->Exec(ctx, "SELECT pg_terminate_backend(?)", pid);
  std::this_thread::sleep_for(100ms);  // the backend's end reaches the socket
  EXPECT_TRUE(throwsKind([&] { r->Exec(ctx, "SELECT 1"); }, ErrUnavailable));
  auto closedBefore = db->pool().stats().closed;
  r->giveBack();
  r.reset();
  EXPECT_EQ(db->pool().stats().closed, closedBefore + 1);
  EXPECT_EQ(countOn(*db, ctx, "SELECT 7"), 7);  // on a new connection
}

TEST_F(PostgresTest, BindingSetsTheClinicOnOneConnectionAndGivesItBackClear) {
  auto [c7, release] = db->Bind(ctx, 7);
  EXPECT_EQ(ClinicFrom(c7), 7);
  std::string set;
  db->QueryRow(c7, "SELECT current_setting('sorvantile.clinic_id')").scan(set);
  EXPECT_EQ(set, "7");
  db->InTx(c7, [&, &c7 = c7](Tx& tx) {
    std::string inTx;
    tx.QueryRow(c7, "SELECT current_setting('sorvantile.clinic_id')").scan(inTx);
    EXPECT_EQ(inTx, "7");
  });
  release();
  release();
  EXPECT_EQ(db->pool().stats().inUse, 0);
  // Every connection the pool holds is clear of any clinic.
  std::vector<std::shared_ptr<Reserved>> all;
  for (int i = 0; i < db->pool().stats().idle + 1; ++i) all.push_back(db->reserve(ctx));
  for (auto& c : all) EXPECT_EQ(settingOn(*c), "");
}

// A statement sent without waiting (a binding's clearing) runs before whatever the connection
// is sent next, and one that failed closes its connection instead of lending it out again.
TEST_F(PostgresTest, AStatementSentWithoutWaitingRunsFirstAndItsFailureClosesTheConnection) {
  db->pool().setMaxOpen(1);
  auto r = db->reserve(ctx);
  std::int64_t first = 0;
  r->QueryRow(ctx, "SELECT pg_backend_pid()").scan(first);
  const Value none[] = {Value{}};
  r->conn().send(ctx, "SELECT set_config('sorvantile.clinic_id', '9', false)", driver::Args(none, 0));
  EXPECT_EQ(settingOn(*r), "9");
  r->conn().send(ctx, "SELECT set_config('sorvantile.clinic_id', '', false)", driver::Args(none, 0));
  r->giveBack();
  r.reset();
  // Handed out again clear, on the same backend.
  r = db->reserve(ctx);
  EXPECT_EQ(settingOn(*r), "");
  std::int64_t again = 0;
  r->QueryRow(ctx, "SELECT pg_backend_pid()").scan(again);
  EXPECT_EQ(again, first);
  r->conn().send(ctx, "SELECT 1 / 0", driver::Args(none, 0));
  auto closedBefore = db->pool().stats().closed;
  r->giveBack();
  r.reset();
  r = db->reserve(ctx);
  EXPECT_EQ(db->pool().stats().closed, closedBefore + 1);
  std::int64_t fresh = 0;
  r->QueryRow(ctx, "SELECT pg_backend_pid()").scan(fresh);
  EXPECT_NE(fresh, first);
}

TEST_F(PostgresTest, AConnectionReleasedInsideATransactionIsDiscarded) {
  // A rollback after the clearing would set the clinic again: such a connection must not stay.
  auto [c7, release] = db->Bind(ctx, 7);
  {
    Tx tx = db->begin(c7);
    release();
  }
  EXPECT_EQ(db->pool().stats().open, 0);
  EXPECT_EQ(db->pool().stats().closed, 1u);
}

TEST_F(PostgresTest, TheGrantsAreRefusedForAnUnusableRoleNameBeforeAnyStatement) {
  auto mig = postgres::OpenForMigration(ctx, pg->migrationURL());
  mig->pool().close();  // any statement would now fail with another error
  for (std::string bad : {"App", "sv-app", "sv_app\"; DROP TABLE x; --", "1app", ""}) {
    EXPECT_EQ(errorOf([&] { postgres::GrantAppRole(ctx, *mig, bad); }), quote(bad) + " is not a usable role name");
  }
  EXPECT_NE(errorOf([&] { postgres::GrantAppRole(ctx, *mig, "sv_app"); }).find("granting rights to sv_app: "),
            std::string::npos);
}

class PostgresMigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SV_NEED_POSTGRES(found);
    urls = found;
    pg = std::make_unique<testing::PgDatabase>(urls, testing::userOf(urls.migration));
  }
  testing::PgURLs urls;
  std::unique_ptr<testing::PgDatabase> pg;
  Ctx ctx;
};

// Each start also grants the application role its rights, as a hosted server does. Grants of two
// sessions at once collide ("tuple concurrently updated"), most often when there is nothing left
// to migrate, so the starts meet again on the migrated database.
TEST_F(PostgresMigrateTest, ConcurrentStartsApplyEachMigrationOnce) {
  constexpr int kStarts = 4;
  const auto app = testing::userOf(urls.app);
  std::vector<std::unique_ptr<DB>> dbs;
  for (int i = 0; i < kStarts; ++i) dbs.push_back(postgres::OpenForMigration(ctx, pg->migrationURL()));
  auto together = [&] {
    std::vector<std::vector<std::string>> applied(kStarts);
    std::latch ready(kStarts);
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i)
      starts.emplace_back([&, i] {
        ready.arrive_and_wait();
        try {
          applied[i] = postgres::Migrate(ctx, *dbs[i], app);
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      });
    for (auto& t : starts) t.join();
    std::vector<std::string> all;
    for (auto& a : applied) all.insert(all.end(), a.begin(), a.end());
    std::sort(all.begin(), all.end());
    return all;
  };
  EXPECT_EQ(together(), allVersions());
  EXPECT_EQ(countOn(*dbs[0], ctx, "SELECT COUNT(*) FROM schema_migrations"), static_cast<std::int64_t>(allVersions().size()));
  for (int round = 0; round < 5; ++round) EXPECT_TRUE(together().empty());
  // The lock was let go: nobody holds it.
  EXPECT_EQ(countOn(*dbs[0], ctx, "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                                  "database = (SELECT oid FROM pg_database WHERE datname = current_database())"), 0);
}

TEST_F(PostgresMigrateTest, AClinicIsCalledMyClinicUntilItIsGivenItsName) {
  auto mig = postgres::OpenForMigration(ctx, pg->migrationURL());
  Migrate(ctx, *mig, testing::setBefore(migrations::Postgres(), "_clinic_name.sql"), "migrations");
  auto unnamed = mig->InsertID(ctx, "INSERT INTO clinics (name) VALUES ('A')");
  auto named = mig->InsertID(ctx, "INSERT INTO clinics (name) VALUES ('B')");
  mig->Exec(ctx, "INSERT INTO clinic (clinic_id) VALUES (?)", unnamed);
  mig->Exec(ctx, "INSERT INTO clinic (clinic_id, name) VALUES (?, 'Asha Clinic')", named);
  postgres::Migrate(ctx, *mig);
  auto name = [&](std::int64_t clinic) {
    std::string n;
    mig->QueryRow(ctx, "SELECT name FROM clinic WHERE clinic_id = ?", clinic).scan(n);
    return n;
  };
  EXPECT_EQ(name(unnamed), "My Clinic");
  EXPECT_EQ(name(named), "Asha Clinic");
  // A clinic's row made by default afterwards, as the hosted sign-up's seed makes it.
  auto later = mig->InsertID(ctx, "INSERT INTO clinics (name) VALUES ('C')");
  mig->Exec(ctx, "INSERT INTO clinic (clinic_id) VALUES (?)", later);
  EXPECT_EQ(name(later), "My Clinic");
}

// A migration role that may not create the trigram extension is told how to have it made; made
// by the database's owner, the migrations go on.
TEST(PostgresTrigramExtension, IsMadeByTheOwnerWhenTheMigrationRoleMayNot) {
  SV_NEED_POSTGRES(urls);
  Ctx ctx;
  testing::PgDatabase pg(urls, testing::userOf(urls.super));
  auto super = postgres::OpenForMigration(ctx, pg.superURL());
  super->Exec(ctx, "GRANT CREATE ON SCHEMA public TO " + testing::userOf(urls.migration));
  auto mig = postgres::OpenForMigration(ctx, pg.migrationURL());
  const auto text = errorOf([&] { postgres::Migrate(ctx, *mig); });
  EXPECT_NE(text.find("the migration role may not create the pg_trgm extension, which the patient search needs: "
                      "run CREATE EXTENSION pg_trgm in database " + pg.name() + " as its owner or a superuser"),
            std::string::npos)
      << text;
  super->Exec(ctx, "CREATE EXTENSION pg_trgm");
  postgres::Migrate(ctx, *mig);
  EXPECT_EQ(countOn(*mig, ctx, "SELECT COUNT(*) FROM pg_indexes WHERE indexname = 'idx_patients_search'"), 1);
}

// New registrations wait in the patient search index's pending list, which every search reads
// through from end to end; it stays within its 64 kB (eight pages) however many arrive.
TEST_F(PostgresMigrateTest, ThePatientSearchIndexKeepsFewRegistrationsPending) {
  auto mig = postgres::OpenForMigration(ctx, pg->migrationURL());
  postgres::Migrate(ctx, *mig);
  auto super = postgres::OpenForMigration(ctx, pg->superURL());
  super->Exec(ctx, "CREATE EXTENSION IF NOT EXISTS pgstattuple");
  std::int64_t clinic = 0;
  super->QueryRow(ctx, "INSERT INTO clinics (name) VALUES ('Clinic A') RETURNING id").scan(clinic);
  super->Exec(ctx,
              "INSERT INTO patients (clinic_id, code, name, phone) SELECT ?, 'P-' || i, 'Patient ' || i, "
              "'98' || lpad(i::text, 8, '0') FROM generate_series(1, 3000) i",
              clinic);
  EXPECT_LE(countOn(*super, ctx, "SELECT pending_pages FROM pgstatginindex('idx_patients_search')"), 9);
}

TEST_F(PostgresMigrateTest, AStartWaitsForTheLockUnderItsContext) {
  auto other = postgres::OpenForMigration(ctx, pg->migrationURL());
  auto holder = other->reserve(ctx);
  holder->Exec(ctx, "SELECT pg_advisory_lock(?)", postgres::MigrationLock);
  auto db = postgres::OpenForMigration(ctx, pg->migrationURL());
  auto text = errorOf([&] { postgres::Migrate(ctx.withTimeout(200ms), *db); });
  EXPECT_EQ(text, "waiting for the migration lock: context deadline exceeded");
  EXPECT_EQ(countOn(*db, ctx, "SELECT COUNT(*) FROM pg_tables WHERE tablename = 'schema_migrations'"), 0);
  holder->Exec(ctx, "SELECT pg_advisory_unlock(?)", postgres::MigrationLock);
  EXPECT_EQ(postgres::Migrate(ctx, *db), allVersions());
}

TEST_F(PostgresMigrateTest, TheApplicationRoleGetsDataRightsOnly) {
  auto mig = postgres::OpenForMigration(ctx, pg->migrationURL());
  postgres::Migrate(ctx, *mig);
  postgres::GrantAppRole(ctx, *mig, testing::userOf(urls.app));
  postgres::GrantAppRole(ctx, *mig, testing::userOf(urls.app));  // again, harmlessly
  auto app = postgres::Open(ctx, pg->appURL());
  auto clinic = app->InsertID(ctx, "INSERT INTO clinics (name) VALUES ('A')");
  EXPECT_GT(clinic, 0);
  EXPECT_EQ(countOn(*app, ctx, "SELECT COUNT(*) FROM clinics"), 1);
  for (auto ddl : {"DROP TABLE settings", "ALTER TABLE staff ADD COLUMN x TEXT", "ALTER TABLE staff DISABLE ROW LEVEL SECURITY"}) {
    auto text = errorOf([&] { app->Exec(ctx, ddl); });
    EXPECT_NE(text.find("must be owner"), std::string::npos) << ddl << ": " << text;
  }
  auto text = errorOf([&] { app->Exec(ctx, "CREATE TABLE mine (x TEXT)"); });
  EXPECT_NE(text.find("permission denied for schema public"), std::string::npos) << text;
}

TEST_F(PostgresMigrateTest, TheHostedStartMigratesGrantsAndOpensTheApplicationsHandle) {
  postgres::Hosted cfg{pg->appURL(), pg->migrationURL(), 7};
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); });
  auto opened = postgres::openHosted(ctx, cfg, log);
  EXPECT_EQ(opened.applied, allVersions());
  EXPECT_EQ(opened.db->pool().stats().maxOpen, 7);
  EXPECT_EQ(countOn(*opened.db, ctx, "SELECT COUNT(*) FROM clinics"), 0);  // granted
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("hosted edition: many clinics in one database, isolated by the database itself"), std::string::npos);
  EXPECT_NE(lines[0].find("pool=7"), std::string::npos);
  // A second start applies nothing.
  EXPECT_TRUE(postgres::openHosted(ctx, cfg, log).applied.empty());
}

TEST_F(PostgresMigrateTest, TheHostedStartRefusesASuperuserAfterMigrating) {
  postgres::Hosted cfg{pg->superURL(), pg->migrationURL()};
  Logger log([](std::string_view) {});
  EXPECT_EQ(errorOf([&] { postgres::openHosted(ctx, cfg, log); }), postgres::BypassRefusal);
  auto mig = postgres::OpenForMigration(ctx, pg->migrationURL());
  EXPECT_EQ(countOn(*mig, ctx, "SELECT COUNT(*) FROM schema_migrations"), static_cast<std::int64_t>(allVersions().size()));
}

TEST_F(PostgresMigrateTest, AKeyValueApplicationStringGetsNoGrants) {
  postgres::Hosted cfg;
  auto port = countOn(*postgres::OpenForMigration(ctx, pg->superURL()), ctx, "SELECT current_setting('port')::BIGINT");
  // The same role and password as the URL, in key-value form: no user name to read.
  auto app = urls.app;
  auto pw = app.substr(app.find(':', 14) + 1);
  pw = pw.substr(0, pw.find('@'));
  cfg.databaseURL = "host=127.0.0.1 port=" + std::to_string(port) + " dbname=" + pg->name() + " user=" +
                    testing::userOf(urls.app) + " password=" + pw;
  cfg.migrationURL = pg->migrationURL();
  Logger log([](std::string_view) {});
  auto opened = postgres::openHosted(ctx, cfg, log);
  auto text = errorOf([&] { countOn(*opened.db, ctx, "SELECT COUNT(*) FROM clinics"); });
  EXPECT_NE(text.find("permission denied for table clinics"), std::string::npos) << text;
}

}  // namespace
}  // namespace sv::store
