/*
 * Runs Migrate over lists of migration files held in memory and checks which versions it applies,
 * what error it raises and what it leaves in the database. Ordinary files are tried on both SQLite
 * and PostgreSQL; files that open with the rebuild marker are tried on SQLite, where the runner
 * also keeps a copy of the database, row counts, id sequences and foreign keys in view. In both
 * fixtures failure() turns a MigrateError into its text and the versions applied before it. Tests
 * that use kRebuild, kOrphan or kLoss first apply kBase in a run of its own, so the second run
 * starts from known rows and sequences.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "backends.hpp"
#include "store/db.hpp"
#include "store/migrate.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support.hpp"

namespace sv::store {
namespace {

using testing::Backend;
using testing::count;
using testing::errorOf;

using Files = std::vector<MigrationFile>;
using Versions = std::vector<std::string>;

// Leaves parent with rows 1 and 2 and its sequence at 3, and notes empty with its sequence at 2.
// Both children point to parent 1 and none to parent 2; kOrphan and kLoss depend on that
// difference.
constexpr const char* kBase = R"(
CREATE TABLE parent (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL);
CREATE TABLE child (id INTEGER PRIMARY KEY AUTOINCREMENT, parent_id INTEGER NOT NULL REFERENCES parent (id), note TEXT);
CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT);
-- Ids handed out and since deleted: parent 3, notes 1 and 2.
INSERT INTO parent (name) VALUES ('one'), ('two'), ('three');
DELETE FROM parent WHERE id = 3;
INSERT INTO child (parent_id, note) VALUES (1, 'a'), (1, 'b');
INSERT INTO notes (body) VALUES ('x'), ('y');
DELETE FROM notes;
)";

// Parents get a checked code column, rebuilt the way SQLite asks for (new table, copy, drop,
// rename); notes lose their NULLs.
constexpr const char* kRebuild = R"(-- Parents get a code.
  -- sorvantile:rebuild parent notes
CREATE TABLE parent_new (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, code TEXT NOT NULL DEFAULT '' CHECK (length(code) <= 8));
INSERT INTO parent_new (id, name) SELECT id, name FROM parent;
DROP TABLE parent;
ALTER TABLE parent_new RENAME TO parent;
-- notes holds no row, so it is simply made again.
DROP TABLE notes;
CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT NOT NULL DEFAULT '');
)";

// The copy skips parent 1, which both rows of child refer to, so the rebuilt table breaks their
// foreign key.
constexpr const char* kOrphan = R"(-- sorvantile:rebuild parent
CREATE TABLE parent_new (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, code TEXT NOT NULL DEFAULT '');
INSERT INTO parent_new (id, name) SELECT id, name FROM parent WHERE id <> 1;
DROP TABLE parent;
ALTER TABLE parent_new RENAME TO parent;
)";

// The copy skips parent 2, which no child refers to. Foreign keys still hold afterwards, so only
// comparing row counts can show the loss.
constexpr const char* kLoss = R"(-- sorvantile:rebuild parent
CREATE TABLE parent_new (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, code TEXT NOT NULL DEFAULT '');
INSERT INTO parent_new (id, name) SELECT id, name FROM parent WHERE id <> 2;
DROP TABLE parent;
ALTER TABLE parent_new RENAME TO parent;
)";

// The SQLite-only fixture, on a database file so that copies beside it and the rights on them can
// be looked at. Member order matters: path is built from dir, and db, declared last, is destroyed
// before the directory holding its file.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override { db = sqlite::Open(ctx, path); }

  // Returns only the versions this run applied, not those recorded by earlier runs.
  Versions migrate(const Files& files) { return Migrate(ctx, *db, files, "migrations"); }
  // The error of a run that must fail, with the versions it applied before failing.
  std::pair<std::string, Versions> failure(const Files& files) {
    try {
      migrate(files);
    } catch (const MigrateError& e) {
      return {e.what(), e.applied()};
    }
    // ADD_FAILURE marks the test failed without ending it, so the caller goes on with an empty
    // text and no versions.
    ADD_FAILURE() << "the run did not fail";
    return {};
  }
  bool hasColumn(const std::string& table, const std::string& column) {
    std::int64_t n = 0;
    db->QueryRow(ctx, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", table, column).scan(n);
    return n == 1;
  }
  bool hasTable(const std::string& table) {
    std::int64_t n = 0;
    db->QueryRow(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", table).scan(n);
    return n == 1;
  }
  Versions recorded() {
    Versions v;
    for (auto rows = db->Query(ctx, "SELECT version FROM schema_migrations ORDER BY version"); rows.next();)
      v.push_back(rows.get<std::string>(0));
    return v;
  }
  // Foreign keys on every connection of the pool.
  bool foreignKeysOnEverywhere() {
    // SQLite keeps foreign_keys per connection, so one connection with it on says nothing about
    // the others. The reservations are all held until the function returns; given back one at a
    // time, the same connection could be handed out again and checked twice.
    std::vector<std::shared_ptr<Reserved>> all;
    for (int i = 0; i < sqlite::PoolSize; ++i) all.push_back(db->reserve(ctx));
    for (auto& c : all) {
      std::int64_t on = 0;
      c->QueryRow(ctx, "PRAGMA foreign_keys").scan(on);
      if (on != 1) return false;
    }
    return true;
  }
  // The copy sits beside the database and is named by version, the file name without .sql:
  // 0002_codes.sql gives clinic.db.pre-0002_codes.
  std::string snapshot(const std::string& version) { return path + ".pre-" + version; }

  testing::TempDir dir;
  std::string path = dir.file("clinic.db");
  Ctx ctx;
  std::unique_ptr<DB> db;
};

// The runner's ordinary mode, on both databases.
class MigrateOnBothTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    SV_OPEN_BACKEND(store, GetParam());
    db = store->open();
  }
  Versions migrate(const Files& files) { return Migrate(ctx, *db, files, "migrations"); }
  std::pair<std::string, Versions> failure(const Files& files) {
    try {
      migrate(files);
    } catch (const MigrateError& e) {
      return {e.what(), e.applied()};
    }
    ADD_FAILURE() << "the run did not fail";
    return {};
  }
  bool hasTable(const std::string& table) {
    std::int64_t n = 0;
    // Each database lists its tables in its own catalog; the ? placeholder is written the same way
    // for both.
    db->QueryRow(ctx,
                 store->postgres() ? "SELECT COUNT(*) FROM pg_tables WHERE schemaname = 'public' AND tablename = ?"
                                   : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                 table)
        .scan(n);
    return n == 1;
  }
  Versions recorded() {
    Versions v;
    for (auto rows = db->Query(ctx, "SELECT version FROM schema_migrations ORDER BY version"); rows.next();)
      v.push_back(rows.get<std::string>(0));
    return v;
  }

  // Declared before db so that db, which was opened from it, is destroyed first.
  std::unique_ptr<testing::TestStore> store;
  Ctx ctx;
  std::unique_ptr<DB> db;
};

TEST_P(MigrateOnBothTest, AppliesEachFileOnceInNameOrderAndIgnoresWhatIsNotAFileOfTheFolder) {
  // Listed out of order on purpose: 0002 can only insert once 0001 has made log. Entries to be
  // skipped are a folder named like a migration, a .txt file, a file one level deeper and one in
  // another folder; the bodies reading "not SQL" would fail the run if executed.
  Files files = {
      {"migrations", true, {}},
      {"migrations/0010_third.sql", false, "INSERT INTO log VALUES ('third');"},
      {"migrations/0002_second.sql", false, "INSERT INTO log VALUES ('second');"},
      {"migrations/0001_first.sql", false, "CREATE TABLE log (x TEXT);"},
      {"migrations/0003_folder.sql", true, {}},
      {"migrations/0004_notes.txt", false, "not SQL"},
      {"migrations/sub/0005_deeper.sql", false, "not SQL"},
      {"elsewhere/0006_other.sql", false, "not SQL"},
  };
  EXPECT_EQ(migrate(files), (Versions{"0001_first", "0002_second", "0010_third"}));
  Versions log;
  for (auto rows = db->Query(ctx, "SELECT x FROM log ORDER BY x"); rows.next();) log.push_back(rows.get<std::string>(0));
  EXPECT_EQ(log, (Versions{"second", "third"}));
  // No value is compared: the scan itself shows that applied_at was filled with something that
  // reads back as a Time.
  Time at;
  db->QueryRow(ctx, "SELECT applied_at FROM schema_migrations WHERE version = '0001_first'").scan(at);

  // The same list again applies nothing, and log still holds 2 rows, so neither insert was
  // repeated.
  EXPECT_TRUE(migrate(files).empty());
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM log"), 2);

  files.push_back({"migrations/0011_fourth.sql", false, "INSERT INTO log VALUES ('fourth');"});
  EXPECT_EQ(migrate(files), (Versions{"0011_fourth"}));
}

TEST_P(MigrateOnBothTest, AFailingFileLeavesNothingOfItselfAndStopsTheRun) {
  // The second file fails at its third statement, after creating b and filling it. That b is gone
  // afterwards shows the whole file was undone, not just the failing statement; c is absent
  // because the run stopped there.
  Files files = {
      {"migrations/0001_ok.sql", false, "CREATE TABLE a (x TEXT);"},
      {"migrations/0002_bad.sql", false, "CREATE TABLE b (x TEXT); INSERT INTO b VALUES ('1'); INSERT INTO nope VALUES (1);"},
      {"migrations/0003_after.sql", false, "CREATE TABLE c (x TEXT);"},
  };
  auto [text, applied] = failure(files);
  // An ordinary file is named with its .sql ending in the error, while the rebuild errors further
  // down give the bare version.
  EXPECT_EQ(text, store->postgres() ? "applying migration 0002_bad.sql: ERROR: relation \"nope\" does not exist (SQLSTATE 42P01)"
                                    : "applying migration 0002_bad.sql: no such table: nope");
  EXPECT_EQ(applied, Versions{"0001_ok"});
  EXPECT_TRUE(hasTable("a"));
  EXPECT_FALSE(hasTable("b"));
  EXPECT_FALSE(hasTable("c"));
  EXPECT_EQ(recorded(), Versions{"0001_ok"});
}

TEST_P(MigrateOnBothTest, AMissingFolderIsReported) {
  // What counts is the entry for the folder itself: a file under other/ does not stand in for it,
  // while a lone folder entry is enough for an empty, successful run.
  auto [text, applied] = failure(Files{{"other/0001_a.sql", false, "SELECT 1;"}});
  EXPECT_EQ(text, "reading migrations from migrations: open migrations: file does not exist");
  // A set without files is fine.
  EXPECT_TRUE(migrate(Files{{"migrations", true, {}}}).empty());
}

TEST_F(MigrateTest, ARebuildKeepsRowsAndIdsAndTurnsForeignKeysBackOn) {
  migrate({{"migrations/0001_base.sql", false, kBase}});
  EXPECT_EQ(migrate({{"migrations/0001_base.sql", false, kBase}, {"migrations/0002_codes.sql", false, kRebuild}}),
            Versions{"0002_codes"});
  EXPECT_TRUE(hasColumn("parent", "code"));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM parent"), 2);
  // With foreign keys enforced, SQLite's DROP TABLE first deletes the table's rows, which the
  // children of parent 1 would block; the rebuild has to get past that and still keep both
  // children.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM child"), 2);
  // Ids handed out before are not handed out again, also in a table that held no row.
  EXPECT_EQ(db->InsertID(ctx, "INSERT INTO parent (name) VALUES ('four')"), 4);
  // Without its sequence carried over, the new notes table would start again at 1; with 2 carried
  // over the next id is 3. Likewise parent, whose highest copied id is 2, would give 3 instead of
  // 4.
  EXPECT_EQ(db->InsertID(ctx, "INSERT INTO notes (body) VALUES ('z')"), 3);
  EXPECT_TRUE(foreignKeysOnEverywhere());
  EXPECT_NE(errorOf([&] { db->Exec(ctx, "INSERT INTO child (parent_id) VALUES (99)"); }).find("FOREIGN KEY constraint failed"),
            std::string::npos);

  // The copy taken before holds the database as it was, readable by the owner only.
  struct stat st;
  // An assertion that ends the test, because st holds nothing usable if the copy is not there.
  ASSERT_EQ(::stat(snapshot("0002_codes").c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto before = sqlite::Open(ctx, snapshot("0002_codes"));
  std::int64_t n = 0;
  before->QueryRow(ctx, "SELECT COUNT(*) FROM pragma_table_info('parent') WHERE name = 'code'").scan(n);
  EXPECT_EQ(n, 0);
}

TEST_F(MigrateTest, ARebuildThatOrphansARowLeavesTheDatabaseAsItWas) {
  migrate({{"migrations/0001_base.sql", false, kBase}});
  auto [text, applied] = failure({{"migrations/0001_base.sql", false, kBase}, {"migrations/0002_orphan.sql", false, kOrphan}});
  // Two parents became one here as well, yet the orphan is what gets reported, and by the first of
  // the two children.
  EXPECT_EQ(text, "applying migration 0002_orphan: row 1 of child no longer finds its parent");
  EXPECT_TRUE(applied.empty());
  EXPECT_FALSE(hasColumn("parent", "code"));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM parent"), 2);
  EXPECT_EQ(recorded(), Versions{"0001_base"});
  EXPECT_TRUE(foreignKeysOnEverywhere());
  EXPECT_TRUE(std::filesystem::exists(snapshot("0002_orphan")));  // the copy stays
}

TEST_F(MigrateTest, ARebuildThatLosesRowsIsRefused) {
  migrate({{"migrations/0001_base.sql", false, kBase}});
  auto [text, applied] = failure({{"migrations/0001_base.sql", false, kBase}, {"migrations/0002_loss.sql", false, kLoss}});
  // Parent went from ids 1 and 2 to id 1 alone, hence 2 before and 1 after.
  EXPECT_EQ(text, "applying migration 0002_loss: parent held 2 rows before and 1 after");
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM parent"), 2);
  EXPECT_FALSE(hasColumn("parent", "code"));
  EXPECT_TRUE(foreignKeysOnEverywhere());
}

TEST_F(MigrateTest, ARebuildWhoseIdSequenceCannotBeReadStopsBeforeTouchingAnything) {
  migrate({{"migrations/0001_base.sql", false, kBase}});
  // A sequence that cannot be read could not be carried over: the rebuilt table would hand out
  // the ids of deleted rows again.
  db->Exec(ctx, "UPDATE sqlite_sequence SET seq = 'three' WHERE name = 'parent'");
  auto [text, applied] =
      failure({{"migrations/0001_base.sql", false, kBase}, {"migrations/0002_codes.sql", false, kRebuild}});
  // Only the start of the message is fixed here; what follows the colon is the reason for the
  // failed read, which this test leaves open.
  EXPECT_NE(text.find("migration 0002_codes: reading the id sequence of parent: "), std::string::npos) << text;
  EXPECT_TRUE(applied.empty());
  EXPECT_FALSE(hasColumn("parent", "code"));
  EXPECT_EQ(recorded(), Versions{"0001_base"});
  EXPECT_TRUE(foreignKeysOnEverywhere());
}

TEST_F(MigrateTest, ARebuildWithoutAnyIdSequenceGoesAhead) {
  // Neither table uses AUTOINCREMENT, so SQLite never creates sqlite_sequence, and the runner must
  // take its absence as nothing to carry over. The rebuild also works on a table made earlier in
  // the same run.
  const Files files = {
      {"migrations/0001_plain.sql", false,
       "CREATE TABLE plain (id INTEGER PRIMARY KEY, a TEXT); INSERT INTO plain (a) VALUES ('x');"},
      {"migrations/0002_rebuild.sql", false,
       "-- sorvantile:rebuild plain\nCREATE TABLE plain_new (id INTEGER PRIMARY KEY, a TEXT NOT NULL DEFAULT '');\n"
       "INSERT INTO plain_new (id, a) SELECT id, a FROM plain;\nDROP TABLE plain;\n"
       "ALTER TABLE plain_new RENAME TO plain;"}};
  EXPECT_EQ(migrate(files), (Versions{"0001_plain", "0002_rebuild"}));
  EXPECT_FALSE(hasTable("sqlite_sequence"));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM plain"), 1);
}

TEST_F(MigrateTest, ARebuildNamingAnUnusableTableTouchesNothing) {
  // One name has a capital letter, the other a hyphen. No base was applied, so parent does not
  // exist either, yet the error names Visits: the names are checked before the tables are looked
  // for, and before a copy is made.
  const std::pair<const char*, const char*> cases[] = {
      {"-- sorvantile:rebuild parent Visits\nCREATE TABLE z (a);", "migration 0002_bad names \"Visits\" as a table to rebuild"},
      {"-- sorvantile:rebuild rate-items\nCREATE TABLE z (a);", "migration 0002_bad names \"rate-items\" as a table to rebuild"},
  };
  for (auto& [script, want] : cases) {
    auto [text, applied] = failure({{"migrations/0002_bad.sql", false, script}});
    EXPECT_EQ(text, want);
    EXPECT_FALSE(hasTable("z"));
    EXPECT_FALSE(std::filesystem::exists(snapshot("0002_bad")));
  }
}

TEST_F(MigrateTest, AMarkerWithoutTablesStillCopiesAndRecordsAndAnOldCopyIsReplaced) {
  std::ofstream(snapshot("0001_plain")) << "an old copy that is not a database";
  EXPECT_EQ(migrate({{"migrations/0001_plain.sql", false, "-- sorvantile:rebuild\nCREATE TABLE z (a);"}}), Versions{"0001_plain"});
  EXPECT_TRUE(hasTable("z"));
  sqlite3* raw = nullptr;
  // Opening is not proof enough, since SQLite reads the file only when first needed; the query
  // after it would fail on the old text. Read-only mode also keeps the open from creating a
  // missing file.
  ASSERT_EQ(sqlite3_open_v2(snapshot("0001_plain").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
}

// On another database the marker is an ordinary comment.
class OtherDialect final : public Dialect {
 public:
  // Only the name differs from SQLite: the pool underneath is still a SQLite one, so Rebind can
  // hand the SQL back unchanged.
  std::string_view Name() const noexcept override { return "postgres"; }
  std::string_view Rebind(std::string_view sql, std::string&) const override { return sql; }
  bool ReturnsInsertID() const noexcept override { return false; }
};

TEST_F(MigrateTest, TheMarkerIsACommentOnAnotherDatabase) {
  // A second handle on the same file, which is why the fixture's db can see table z. Bad-Name has
  // capitals and a hyphen, so a runner that read the marker would refuse the file instead of
  // applying it.
  auto other = New(sqlite::NewPool(path), std::make_unique<OtherDialect>());
  EXPECT_EQ(Migrate(ctx, *other, Files{{"migrations/0001_m.sql", false, "-- sorvantile:rebuild Bad-Name\nCREATE TABLE z (a);"}},
                    "migrations"),
            Versions{"0001_m"});
  EXPECT_TRUE(hasTable("z"));
  EXPECT_FALSE(std::filesystem::exists(snapshot("0001_m")));
}

// Runs each MigrateOnBothTest case once per backend; the MigrateTest cases are not parameterised
// and stay on SQLite.
INSTANTIATE_TEST_SUITE_P(Databases, MigrateOnBothTest, testing::BothBackends, testing::backendName);

}  // namespace
}  // namespace sv::store
