/*
 * Runs the SQLite store against real database files in a temporary directory and checks how its
 * pool behaves when those files are new, damaged, replaced, deleted or partly migrated. The
 * file-replacement tests share one path: withBackup leaves a pool with idle open connections and a
 * copy beside the file, restore or another harm changes what is at the path, and valuesAt reads
 * the result through a connection outside the pool. checkpoint has to run before a file is damaged
 * or copied, because recent writes may otherwise exist only in the log. The later tests apply
 * migrations in full or up to a chosen one, then look at the rows and constraints that come out.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "migrations/migrations.hpp"
#include "samples.hpp"
#include "store/binding.hpp"
#include "store/db.hpp"
#include "store/migrate.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support.hpp"

namespace sv::store {
namespace {

using testing::count;
using testing::errorOf;
using testing::throwsKind;

// Gives the permission bits alone, with the file type masked off. A file that cannot be examined
// gives 0, so a comparison with 0600 fails for a missing file as well as for a wrong mode.
unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// GoogleTest builds a new fixture for each test, so no two tests share a directory. A pool opened
// inside a test body is destroyed before the fixture, and so before dir.
class SQLiteTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  Ctx ctx;
};

TEST_F(SQLiteTest, OpeningAMissingFileCreatesItReadableByTheServerOnly) {
  auto path = dir.file("sorvantile.db");
  auto db = sqlite::Open(ctx, path);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master"), 0);
  // A write brings the log and its shared-memory file into being; without them the two checks on
  // "-wal" and "-shm" would read mode 0.
  db->Exec(ctx, "CREATE TABLE t (x)");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path + "-wal"), 0600u);
  EXPECT_EQ(modeOf(path + "-shm"), 0600u);
}

TEST_F(SQLiteTest, AnExistingFileIsTightened) {
  auto path = dir.file("old.db");
  { std::ofstream(path).flush(); }
  ::chmod(path.c_str(), 0644);
  // SQLite takes a file of no bytes as a new, empty database, so this open succeeds and only the
  // mode has to change, from 0644 to 0600.
  auto db = sqlite::Open(ctx, path);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(SQLiteTest, APathWithBlanksAndNonASCIILettersOpensTheFileItNames) {
  // Each odd character would change the name if it reached a URI unescaped: "#" starts a fragment,
  // "?" starts the parameters and "%20" decodes to a blank. The C++ literal holds a single
  // backslash.
  auto folder = dir.path() / "clinic data #1 %20 ?x\\y";
  std::filesystem::create_directory(folder);
  auto path = (folder / "क्लिनिक ü.db").string();
  {
    // The inner scope closes the pool before the folder is listed. SQLite removes the log and
    // shared-memory files when the last connection closes, which is why exactly one name is
    // expected.
    auto db = sqlite::Open(ctx, path);
    db->Exec(ctx, "CREATE TABLE t (x)");
    db->Exec(ctx, "INSERT INTO t VALUES (42)");
  }
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"क्लिनिक ü.db"});  // no stray file under an escaped name
  // The plain path, opened without a URI, is the same database.
  sqlite3* raw = nullptr;
  // Opening read-only cannot create a file, so a wrong name fails here instead of yielding an
  // empty database.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT x FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 42);
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

TEST_F(SQLiteTest, EveryConnectionOfThePoolHasTheSettings) {
  auto db = sqlite::Open(ctx, dir.file("s.db"));
  std::vector<std::shared_ptr<Reserved>> conns;
  // Holding all the reservations at the same time forces the pool to open PoolSize separate
  // connections; reserving and returning one by one could hand out the same one again.
  for (int i = 0; i < sqlite::PoolSize; ++i) conns.push_back(db->reserve(ctx));
  EXPECT_EQ(db->pool().stats().open, sqlite::PoolSize);
  for (auto& c : conns) {
    std::string journal;
    // The starting values differ from the expected ones, so a scan that stored nothing would fail.
    // For synchronous, 0 is a real setting (OFF), hence -1.
    std::int64_t busy = 0, fk = 0, sync = -1;
    c->QueryRow(ctx, "PRAGMA journal_mode").scan(journal);
    c->QueryRow(ctx, "PRAGMA busy_timeout").scan(busy);
    c->QueryRow(ctx, "PRAGMA foreign_keys").scan(fk);
    c->QueryRow(ctx, "PRAGMA synchronous").scan(sync);
    EXPECT_EQ(journal, "wal");
    EXPECT_EQ(busy, 5000);
    EXPECT_EQ(fk, 1);
    EXPECT_EQ(sync, 1);  // NORMAL
  }
}

TEST_F(SQLiteTest, ADatabaseThatCannotBeReachedSaysWhereAndIsUnavailable) {
  struct Case {
    std::string path;
    std::string prefix;
    std::string cause;
  };
  auto notDB = dir.file("notes.txt");
  // Plain text of 8192 bytes is long enough to be read as a database, but does not start with the
  // SQLite header.
  std::ofstream(notDB) << std::string(8192, 'x');
  auto missing = dir.file("no such folder/x.db");
  const Case cases[] = {
      {missing, "connecting to sqlite database at " + missing + ": ", "unable to open database file"},
      {notDB, "connecting to sqlite database at " + notDB + ": ", "file is not a database"},
      {"", "opening sqlite database at : ", "no file named"},
  };
  for (auto& c : cases) {
    try {
      sqlite::Open(ctx, c.path);
      ADD_FAILURE() << c.path;
    } catch (const Error& e) {
      std::string text = e.what();
      // rfind with position 0 can match only at the very start, so this tests that the message
      // begins with the prefix.
      EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
      EXPECT_NE(text.find(c.cause), std::string::npos) << text;
      EXPECT_TRUE(is(e, ErrUnavailable)) << text;
      EXPECT_FALSE(e.isRefusal());
    }
  }
}

TEST_F(SQLiteTest, BindLeavesTheContextUnbound) {
  auto db = sqlite::Open(ctx, dir.file("b.db"));
  auto [bound, release] = db->Bind(ctx, 7);
  // On SQLite the clinic id passed to Bind leaves no trace in the context: neither a clinic, a
  // binding nor a connection can be found from it.
  EXPECT_EQ(bound.binding(), nullptr);
  EXPECT_FALSE(ClinicFrom(bound));
  EXPECT_EQ(bindingFrom(bound), nullptr);
  EXPECT_EQ(connFrom(bound), nullptr);
  release();
  // Calling release a second time must do no harm; the checks after it show that the pool still
  // answers and counts no connection as in use.
  release();
  EXPECT_EQ(count(*db, "SELECT 1"), 1);
  EXPECT_EQ(db->pool().stats().inUse, 0);
}

// Everything written so far moved from the log into the file itself, as happens in the life of
// a database, so that damage to the file is damage to what the server reads.
void checkpoint(const std::string& path) {
  // A connection outside the pool does the work. ASSERT_EQ returns from this helper only, so after
  // a failed open the calling test carries on with the failure recorded.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
}

void overwrite(const std::string& path, std::streamoff at, std::size_t n, char with) {
  // Opening for both input and output keeps the existing content and the same file on disk; output
  // alone would truncate it. Only n bytes from offset at are changed.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(at);
  f << std::string(n, with);
}

TEST_F(SQLiteTest, ThePingReadsTheFileEvenWhenEveryConnectionIsOpenAlready) {
  // The harms differ in what stays in place. An SQLite file starts with a 100-byte header, and the
  // schema follows in the same page: 100 + 3996 reaches the end of a 4096-byte page. Those two
  // harms alter the file the connections have open, while deleting or renaming leaves them
  // attached to a file that is no longer at the path.
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> damage;
  } cases[] = {
      {"its header overwritten", [](const std::string& p) { overwrite(p, 0, 100, 'x'); }},
      {"its schema page overwritten", [](const std::string& p) { overwrite(p, 100, 4096 - 100, '\xff'); }},
      {"deleted", [](const std::string& p) { std::filesystem::remove(p); }},
      {"replaced by another file",
       [](const std::string& p) {
         std::ofstream(p + ".new") << "";
         std::filesystem::rename(p + ".new", p);
       }},
  };
  int n = 0;
  for (auto& c : cases) {
    auto path = dir.file("ping" + std::to_string(++n) + ".db");
    auto db = sqlite::Open(ctx, path);
    for (int i = 0; i < 20; ++i) db->Exec(ctx, "CREATE TABLE t" + std::to_string(i) + " (a, b)");
    // Every connection of the pool open, and idle with what it has read.
    {
      std::vector<std::shared_ptr<Reserved>> conns;
      for (int i = 0; i < sqlite::PoolSize; ++i) conns.push_back(db->reserve(ctx));
      // Reading the schema on each connection fills its cache, so a later query that needs no more
      // than the cache could succeed without noticing the damage.
      for (auto& r : conns) {
        std::int64_t tables = 0;
        r->QueryRow(ctx, "SELECT COUNT(*) FROM sqlite_schema").scan(tables);
        EXPECT_EQ(tables, 20);
      }
    }
    checkpoint(path);
    // The ping has to pass just before the damage, otherwise the throw expected below would prove
    // nothing.
    EXPECT_NO_THROW(db->pool().ping(ctx)) << c.what;
    c.damage(path);
    // The pool still counts its full number of connections as open, so the failing ping cannot be
    // put down to an empty pool that had to open a first one.
    EXPECT_EQ(db->pool().stats().open, sqlite::PoolSize);
    EXPECT_THROW(db->pool().ping(ctx), Error) << c.what;
  }
}

// Where nothing may wait: a ping on an idle connection, or none when every one is taken; never a
// pass for a file the ping would fail.
TEST_F(SQLiteTest, APingAtOnceNeverWaitsAndNeverPassesADamagedFile) {
  auto path = dir.file("at-once.db");
  auto db = sqlite::Open(ctx, path);
  db->Exec(ctx, "CREATE TABLE t (a)");
  EXPECT_TRUE(db->pool().pingAtOnce(ctx));
  {
    std::vector<std::shared_ptr<Reserved>> conns;
    for (int i = 0; i < sqlite::PoolSize; ++i) conns.push_back(db->reserve(ctx));
    // With every connection reserved the answer is false at once, without an exception; once conns
    // is gone the same call gives true again.
    EXPECT_FALSE(db->pool().pingAtOnce(ctx));
  }
  EXPECT_TRUE(db->pool().pingAtOnce(ctx));
  int n = 0;
  const std::pair<const char*, std::function<void(const std::string&)>> harms[] = {
      {"its header overwritten", [](const std::string& p) { overwrite(p, 0, 100, 'x'); }},
      {"replaced by another file",
       [](const std::string& p) {
         std::ofstream(p + ".new") << "";
         std::filesystem::rename(p + ".new", p);
       }},
  };
  for (auto& [what, harm] : harms) {
    auto at = dir.file("harmed" + std::to_string(++n) + ".db");
    auto harmed = sqlite::Open(ctx, at);
    harmed->Exec(ctx, "CREATE TABLE t (a)");
    checkpoint(at);
    harm(at);
    // Both false and an ErrUnavailable exception are accepted for a harmed file. passed keeps its
    // starting value when the call throws, so one check covers both outcomes.
    bool passed = false;
    try {
      passed = harmed->pool().pingAtOnce(ctx);
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrUnavailable)) << what << ": " << e.what();
    }
    EXPECT_FALSE(passed) << what;
    EXPECT_THROW(harmed->pool().ping(ctx), Error) << what;
  }
}

// The values of t in the file at `path`, read by a connection of its own.
std::vector<std::int64_t> valuesAt(const std::string& path) {
  sqlite3* raw = nullptr;
  std::vector<std::int64_t> out;
  // EXPECT is used because GoogleTest's ASSERT macros work only in functions that return void.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw, "SELECT x FROM t ORDER BY x", -1, &st, nullptr), SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(raw);
  return out;
}

// A database at `path` holding t = {1}, with a copy of it at `path`.backup; the pool's every
// connection open and idle.
std::unique_ptr<DB> withBackup(const Ctx& ctx, const std::string& path) {
  auto db = sqlite::Open(ctx, path);
  db->Exec(ctx, "CREATE TABLE t (x)");
  db->Exec(ctx, "INSERT INTO t VALUES (1)");
  // copy_file takes the main file alone, so the row 1 has to be moved out of the log first or the
  // backup would lack it.
  checkpoint(path);
  std::filesystem::copy_file(path, path + ".backup");
  // The reservations end when this vector is destroyed on return, which leaves the pool with idle
  // connections to the file that the test is about to replace.
  std::vector<std::shared_ptr<Reserved>> conns;
  for (int i = 0; i < sqlite::PoolSize; ++i) conns.push_back(db->reserve(ctx));
  return db;
}

// The rename swaps the file at the path in one step, while connections already open stay with the
// old one. It uses up the backup, so a second restore needs a new copy first.
void restore(const std::string& path) { std::filesystem::rename(path + ".backup", path); }

TEST_F(SQLiteTest, AWriteAfterTheFileWasReplacedGoesToTheFileNowAtThePath) {
  auto path = dir.file("r.db");
  auto db = withBackup(ctx, path);
  db->Exec(ctx, "INSERT INTO t VALUES (2)");  // in the old file's log only
  // Another program has the old file open, so closing the server's connections does not clear
  // its log.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // SQLite opens its files lazily; running a query makes this connection really take hold of the
  // old database and its log.
  ASSERT_EQ(sqlite3_exec(other, "SELECT COUNT(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  restore(path);
  db->Exec(ctx, "INSERT INTO t VALUES (3)");
  // The two rows are 1 from the backup and 3 from the write just made. Row 2 went with the old
  // file.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t"), 2);
  EXPECT_EQ(valuesAt(path), (std::vector<std::int64_t>{1, 3})) << "the old file's log was not taken into the new";
  std::string check;
  db->QueryRow(ctx, "PRAGMA integrity_check").scan(check);
  EXPECT_EQ(check, "ok");
  sqlite3_close(other);
}

TEST_F(SQLiteTest, NoConnectionToAReplacementOpensWhileOneToTheOldFileIsInUse) {
  auto path = dir.file("w.db");
  auto db = withBackup(ctx, path);
  auto held = db->reserve(ctx);
  restore(path);
  // The held connection blocks the write, and the caller's own 200 ms deadline ends the wait long
  // before the pool's limit, so the error is the deadline's.
  EXPECT_TRUE(throwsKind([&] { db->Exec(ctx.withTimeout(std::chrono::milliseconds(200)), "INSERT INTO t VALUES (2)"); },
                         ErrDeadlineExceeded));
  std::thread writer([&] { db->Exec(ctx, "INSERT INTO t VALUES (3)"); });
  // The pause gives the writer time to reach the pool and wait there; the file must still hold
  // only row 1 until the held connection is returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(valuesAt(path), (std::vector<std::int64_t>{1}));
  held->giveBack();
  writer.join();
  EXPECT_EQ(valuesAt(path), (std::vector<std::int64_t>{1, 3}));

  // A connection to the old file that is never given back: callers are refused after a while.
  held = db->reserve(ctx);
  // The backup is taken anew with rows 1 and 3 in it, and restoring it makes held a connection to
  // an old file once more.
  checkpoint(path);
  std::filesystem::copy_file(path, path + ".backup");
  restore(path);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(throwsKind([&] { db->Exec(ctx, "INSERT INTO t VALUES (4)"); }, ErrUnavailable));
  // Without a deadline of its own, the caller is kept waiting for at least five seconds before the
  // refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  held->giveBack();
  db->Exec(ctx, "INSERT INTO t VALUES (5)");
  EXPECT_EQ(valuesAt(path), (std::vector<std::int64_t>{1, 3, 5}));
}

TEST_F(SQLiteTest, ATransactionOnAFileReplacedMeanwhileDoesNotCommit) {
  auto path = dir.file("tx.db");
  auto db = withBackup(ctx, path);
  EXPECT_TRUE(throwsKind(
      [&] {
        db->InTx(ctx, [&](Tx& tx) {
          tx.Exec(ctx, "INSERT INTO t VALUES (2)");
          // The replacement falls after the insert and before the commit, so InTx has to notice it
          // at the end and throw. Row 2 is then in neither result: the file holds 1 from the
          // backup and 3 from the next write.
          restore(path);
        });
      },
      ErrUnavailable));
  db->Exec(ctx, "INSERT INTO t VALUES (3)");
  EXPECT_EQ(valuesAt(path), (std::vector<std::int64_t>{1, 3}));
}

TEST_F(SQLiteTest, ADeletedOrEmptiedFileIsUnavailableUntilAFileIsBackAtThePath) {
  // Deleting leaves nothing at the path, resizing empties the very file the connections have open,
  // and renaming puts a different, empty file there.
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> harm;
  } cases[] = {
      {"deleted", [](const std::string& p) { std::filesystem::remove(p); }},
      {"emptied where it is", [](const std::string& p) { std::filesystem::resize_file(p, 0); }},
      {"replaced by an empty file",
       [](const std::string& p) {
         std::ofstream(p + ".new").flush();
         std::filesystem::rename(p + ".new", p);
       }},
  };
  int n = 0;
  for (auto& c : cases) {
    auto path = dir.file("gone" + std::to_string(++n) + ".db");
    auto db = withBackup(ctx, path);
    c.harm(path);
    // The second round shows that the first failed attempt did not leave behind a new database
    // that would make the next one succeed.
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(throwsKind([&] { db->Exec(ctx, "INSERT INTO t VALUES (2)"); }, ErrUnavailable)) << c.what;
      EXPECT_TRUE(throwsKind([&] { db->pool().ping(ctx); }, ErrUnavailable)) << c.what;
    }
    // A missing file counts as size 0, so this holds for all three harms as long as no attempt has
    // written anything at the path.
    EXPECT_LE(std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0, 0u) << c.what << ": no new file";
    restore(path);
    db->Exec(ctx, "INSERT INTO t VALUES (3)");
    EXPECT_EQ(valuesAt(path), (std::vector<std::int64_t>{1, 3})) << c.what;
    EXPECT_NO_THROW(db->pool().ping(ctx)) << c.what;
  }
}

TEST_F(SQLiteTest, ThePingGivesUpAtItsDeadlineWhenEveryConnectionIsTaken) {
  auto db = sqlite::Open(ctx, dir.file("busy.db"));
  std::vector<std::shared_ptr<Reserved>> conns;
  for (int i = 0; i < sqlite::PoolSize; ++i) conns.push_back(db->reserve(ctx));
  EXPECT_TRUE(throwsKind([&] { db->pool().ping(ctx.withTimeout(std::chrono::milliseconds(50))); },
                         ErrDeadlineExceeded));
}

TEST_F(SQLiteTest, TheBuiltInMigrationsBuildTheSchemaOnce) {
  auto db = sqlite::Open(ctx, dir.file("m.db"));
  auto first = sqlite::Migrate(ctx, *db);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "0001_bootstrap");
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM clinic WHERE id = 1"), 1);
  // A new clinic starts with its settings, as a hosted clinic does from its seed.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM settings WHERE key = 'schema.edition' AND value = 'offline'"), 1);
  // A second run finds nothing left to apply and returns an empty list; schema_migrations holds
  // one row for each name the first run returned.
  EXPECT_TRUE(sqlite::Migrate(ctx, *db).empty());
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM schema_migrations"), static_cast<std::int64_t>(first.size()));
}

TEST_F(SQLiteTest, AClinicIsCalledMyClinicUntilItIsGivenItsName) {
  auto name = [&](DB& db) {
    std::string n;
    db.QueryRow(ctx, "SELECT name FROM clinic WHERE id = 1").scan(n);
    return n;
  };
  struct Case {
    const char* before;  // the name an earlier program left; nullptr: a new database
    const char* want;
  } cases[] = {{nullptr, "My Clinic"}, {"", "My Clinic"}, {"  ", "My Clinic"}, {"Asha Clinic", "Asha Clinic"}};
  int n = 0;
  for (auto& c : cases) {
    auto db = sqlite::Open(ctx, dir.file("named" + std::to_string(++n) + ".db"));
    if (c.before) {
      // Stopping short of the naming migration leaves a database as an earlier program had it, so
      // that the old name can be written before Migrate applies the rest. A null before skips this
      // and migrates from nothing.
      Migrate(ctx, *db, testing::setBefore(migrations::SQLite(), "_clinic_name.sql"), "migrations");
      db->Exec(ctx, "UPDATE clinic SET name = ?", c.before);
    }
    sqlite::Migrate(ctx, *db);
    EXPECT_EQ(name(*db), c.want) << (c.before ? c.before : "new");
    // The row made by default, as a clinic's own row is made.
    db->Exec(ctx, "DELETE FROM clinic");
    // Inserting the id alone makes the name come from the column's default, which is separate from
    // the correction of rows that already exist.
    db->Exec(ctx, "INSERT INTO clinic (id) VALUES (1)");
    EXPECT_EQ(name(*db), "My Clinic");
  }
}

// With foreign keys on, as every connection has them, a reference to a table that no migration
// has made yet refuses every insert into its table, NULL or not.
TEST_F(SQLiteTest, EveryTableOfTheMigratedSchemaTakesASampleRow) {
  auto db = sqlite::Open(ctx, dir.file("m.db"));
  sqlite::Migrate(ctx, *db);
  std::set<std::string> sampled;
  for (auto& [t, sql] : testing::kSamples) {
    sampled.insert(t);
    // Catching per row reports every sample that fails instead of stopping at the first. Rows go
    // in one by one in the order of kSamples, so with foreign keys on a row must come after those
    // it refers to.
    try {
      db->Exec(ctx, testing::tagged(sql, "a"));
    } catch (const std::exception& e) {
      ADD_FAILURE() << t << ": " << e.what();
    }
  }
  std::vector<std::string> tables;
  // In LIKE a bare "_" matches any character; the escape makes it literal, so only names that
  // really begin with "sqlite_" are left out.
  for (auto rows = db->Query(ctx,
                             "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                             "AND name <> 'schema_migrations' ORDER BY 1");
       rows.next();)
    tables.push_back(rows.get<std::string>(0));
  ASSERT_FALSE(tables.empty());
  // A full-text index and its own tables are filled from their content table's sample.
  std::vector<std::string> indexes;
  for (auto rows = db->Query(ctx, "SELECT name FROM sqlite_master WHERE sql LIKE 'CREATE VIRTUAL TABLE%'");
       rows.next();)
    indexes.push_back(rows.get<std::string>(0));
  // A table belongs to an index if it has its name or that name followed by "_": for an index
  // called notes, notes_data counts and notesdata does not.
  auto ofIndex = [&](const std::string& t) {
    return std::any_of(indexes.begin(), indexes.end(), [&](const std::string& i) { return t == i || t.starts_with(i + "_"); });
  };
  for (auto& t : tables) {
    EXPECT_TRUE(sampled.contains(t) || ofIndex(t)) << t << " has no sample row in kSamples: add one";
    EXPECT_GT(count(*db, "SELECT COUNT(*) FROM " + t), 0) << t;
  }
}

// Lines written before the patient column lost its premature reference (only with foreign keys
// off, as nothing else could write them) keep their values and ids, and ids go on after them.
TEST_F(SQLiteTest, RecordAccessLinesKeepTheirValuesAndIdsThroughTheRebuild) {
  auto db = sqlite::Open(ctx, dir.file("old.db"));
  auto before = testing::setBefore(migrations::SQLite(), "_record_access_unreferenced_patient.sql");
  // A shorter list confirms that the rebuild has been held back; with the full list there would be
  // nothing left to test below.
  ASSERT_LT(before.size(), migrations::SQLite().size());
  store::Migrate(ctx, *db, before, "migrations");
  {
    auto conn = db->reserve(ctx);
    conn->Exec(ctx, "PRAGMA foreign_keys = OFF");
    conn->Exec(ctx, "INSERT INTO staff (id, name, role, pin_hash) VALUES (3, 'Asha', 'nurse', '')");
    conn->Exec(ctx,
               "INSERT INTO record_access (id, staff_id, patient_id, action, context, ip, at) "
               "VALUES (7, 3, 41, 'print', 'Final bill', '10.0.0.5', '2025-03-05 08:30:00')");
    // Foreign keys are still off on this connection, while the refusal expected at the end of the
    // test depends on a connection that has them on.
    conn->giveBack(true);
  }
  // Up to the register, whose migration gives patient_id its reference back.
  auto applied = store::Migrate(ctx, *db, testing::setBefore(migrations::SQLite(), "_patients_visits.sql"), "migrations");
  ASSERT_FALSE(applied.empty());
  EXPECT_NE(applied.front().find("record_access_unreferenced_patient"), std::string::npos);

  std::string line;
  // Joining the columns with || checks them all in one comparison, and a single NULL among them
  // would turn the whole line into NULL.
  db->QueryRow(ctx, "SELECT id || ' ' || staff_id || ' ' || patient_id || ' ' || action || ' ' || context || ' ' || ip || ' ' || at "
                    "FROM record_access")
      .scan(line);
  EXPECT_EQ(line, "7 3 41 print Final bill 10.0.0.5 2025-03-05 08:30:00");
  // The old line had id 7, so the next must get 8. Patient 42 is accepted because the patient
  // column has no reference at this stage.
  EXPECT_EQ(db->InsertID(ctx, "INSERT INTO record_access (staff_id, patient_id) VALUES (3, 42)"), 8);
  // Staff 99 does not exist, and the refusal shows that the rebuilt table kept its reference to
  // staff.
  EXPECT_NE(errorOf([&] { db->Exec(ctx, "INSERT INTO record_access (staff_id, patient_id) VALUES (99, 42)"); })
                .find("FOREIGN KEY constraint failed"),
            std::string::npos);
}

}  // namespace
}  // namespace sv::store
