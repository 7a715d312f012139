// Backups on a real clinic database: refused without a folder, counted only once whole, never
// holding half of a transaction however busy the clinic, and the age of the newest one.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "modules/setup/archive.hpp"
#include "modules/setup/backups.hpp"
#include "store/settings.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support/clinic_db.hpp"
#include "support/temp_dir.hpp"

namespace sv::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The backup folder lies in a temporary folder of its own, apart from the clinic's, so an archive
// never lands among the files being archived. SetUp only names the folder: a test creates it or
// leaves that to the service.
class BackupService : public test::ClinicDB {
 protected:
  void SetUp() override {
    ClinicDB::SetUp();
    folder = out.path() / "backups";
    backups = std::make_unique<Backups>(*db, clock, "1.2.3", Logger());
  }
  // Writes the setting straight to the table, past the trimming and the write check of
  // SetBackupDir.
  void useFolder() { store::putSetting(ctx, *db, "storage.backup_dir", folder.string()); }
  std::string take(std::string_view reason = "manual") {
    return backups->Backup(ctx, (dir / "sorvantile.db").string(), dir.string(), reason, std::nullopt);
  }
  // The database inside an archive, unpacked to a file of its own.
  fs::path unpack(const std::string& archive, const std::string& name) {
    // Copies in pieces of 64 KiB until zip_fread gives 0 at the end or a negative number on
    // failure. The stream closes as the function returns, so the caller can open the file at once.
    int code = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    zip_file_t* f = zip_fopen(z, "sorvantile.db", 0);
    auto target = out.path() / name;
    std::ofstream o(target, std::ios::binary);
    char buf[65536];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) o.write(buf, n);
    zip_fclose(f);
    zip_discard(z);
    return target;
  }
  test::TempDir out{"sv-backups"};
  fs::path folder;
  test::FakeClock clock{"2026-12-14 10:43:00"};
  std::unique_ptr<Backups> backups;
};

TEST_F(BackupService, WithoutAFolderIsRefusedAndTheLastIsStale) {
  EXPECT_EQ(test::refusal([&] { take(); }), "no backup folder is set — choose one in Settings");
  auto info = backups->Info(ctx, (dir / "sorvantile.db").string());
  EXPECT_TRUE(info.stale);
  // With no backup ever taken, -1 stands for the missing age, as 0 would mean one taken today.
  EXPECT_EQ(info.daysSince, -1);
  EXPECT_GT(info.databaseSizeBytes, 0);
}

TEST_F(BackupService, CountsAWholeArchiveAndSweepsWhatAKilledOneLeft) {
  useFolder();
  fs::create_directories(folder);
  // Three names a killed backup can leave, all with ".svbk.part" in them. notes.txt lacks it and
  // must survive the sweep.
  for (auto left : {"sorvantile-2026-12-13-0900.svbk.part", "sorvantile-2026-12-13-0900.svbk.part.db",
                    "sorvantile-2026-12-13-0900.svbk.part.Ab12Cd"})
    std::ofstream(folder / left) << "left by a killed backup";
  std::ofstream(folder / "notes.txt") << "the owner's own";
  auto path = take();
  EXPECT_EQ(path, (folder / "sorvantile-2026-12-14-1613.svbk").string());
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "sorvantile-2026-12-14-1613.svbk"}));
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto m = VerifyArchive(path);
  EXPECT_EQ(m.reason, "manual");
  EXPECT_EQ(m.version, "1.2.3");
  store::sqlite::IntegrityCheck(unpack(path, "in.db").string());
  EXPECT_EQ(text("SELECT path FROM backups"), path);
  EXPECT_EQ(count("SELECT size_bytes FROM backups"), static_cast<std::int64_t>(fs::file_size(path)));
  // take() passes no staff member, which is stored as NULL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM backups WHERE taken_by IS NULL"), 1);
}

TEST_F(BackupService, TellsTheAgeOfTheNewestInWholeDays) {
  useFolder();
  take();
  // Days are counted in full, rounding down: 23 hours is 0, 25 is 1 and 49 is 2. The backup is
  // stale once a whole day has passed.
  struct Case {
    std::chrono::hours later;
    std::int64_t days;
    bool stale;
  } cases[] = {{0h, 0, false}, {23h, 0, false}, {25h, 1, true}, {49h, 2, true}};
  const auto start = clock.now();
  for (auto& c : cases) {
    // The row's time is the database's own now, so the clock is set from it.
    clock.set(*ParseSQLTime(text("SELECT created_at FROM backups")) + c.later);
    auto info = backups->Info(ctx, (dir / "sorvantile.db").string());
    EXPECT_EQ(info.daysSince, c.days) << c.later.count();
    EXPECT_EQ(info.stale, c.stale) << c.later.count();
  }
  clock.set(start);
}

TEST_F(BackupService, HoldEveryRowAcknowledgedBeforeItBeganUnderRunningInserts) {
  useFolder();
  db->Exec(ctx, "CREATE TABLE busy (n INTEGER NOT NULL, pad TEXT NOT NULL)");
  std::atomic<std::int64_t> acknowledged{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    Ctx own;
    for (std::int64_t n = 1; !stop; ++n) {
      // Each transaction adds n and -n together, so a whole copy holds exactly twice as many rows
      // as its highest n. With 43 on top that is 86 rows; a copy that caught only the first insert
      // of the pair would have 85.
      db->InTx(own, [&](store::Tx& tx) {
        tx.Exec(own, "INSERT INTO busy (n, pad) VALUES (?, ?)", n, std::string(512, 'x'));
        tx.Exec(own, "INSERT INTO busy (n, pad) VALUES (?, ?)", -n, std::string(512, 'y'));
      });
      // Set only after InTx has returned, so any number read here is already committed.
      acknowledged = n;
    }
  });
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    // Read before the backup begins: everything up to this number must be in it. Later rows may be
    // in it too, hence "at least" below.
    auto before = acknowledged.load();
    // Archive names go by the minute, so without this step the five would share one name.
    clock.advance(1min);  // a name of its own for each
    auto path = take();
    auto copy = unpack(path, "b" + std::to_string(i) + ".db");
    store::sqlite::IntegrityCheck(copy.string());
    Ctx c;
    auto in = store::sqlite::Open(c, copy.string());
    std::int64_t rows = 0, top = 0;
    // MAX over an empty table is NULL; COALESCE turns it into 0, which still fits the rule of two
    // rows for each number.
    in->QueryRow(c, "SELECT COUNT(*), COALESCE(MAX(n), 0) FROM busy").scan(rows, top);
    EXPECT_GE(top, before);
    EXPECT_EQ(rows, 2 * top) << "half a transaction in backup " << i;
  }
  stop = true;
  // The writer must be joined before its thread object goes, or the program is terminated.
  writer.join();
  EXPECT_EQ(count("SELECT COUNT(*) FROM backups"), 5);
}

TEST_F(BackupService, ThatRunsOutOfRoomLeavesNoArchiveAndNoRow) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  db->Exec(ctx, "CREATE TABLE bulk (b BLOB)");
  // Random bytes do not compress, so a copy of the database and its archive, each over 1 MiB,
  // cannot both fit into the 1536 KiB mounted below.
  db->Exec(ctx, "INSERT INTO bulk (b) VALUES (randomblob(1048576))");
  fs::create_directories(folder);
  ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1536k"), 0);
  useFolder();
  EXPECT_ANY_THROW(take());
  // Has to be checked while the small disk is mounted: after the unmount the path shows the empty
  // folder beneath, whatever the backup left.
  EXPECT_TRUE(fs::is_empty(folder));
  ::umount2(folder.c_str(), MNT_DETACH);
  EXPECT_EQ(count("SELECT COUNT(*) FROM backups"), 0);
}

TEST_F(BackupService, FolderSettingIsTrimmedAndProvedWritable) {
  backups->SetBackupDir(ctx, "  " + folder.string() + "  ");
  EXPECT_EQ(store::getSetting(ctx, *db, "storage.backup_dir").value_or(""), folder.string());
  EXPECT_TRUE(fs::is_directory(folder));
  std::ofstream(out.path() / "file") << "x";
  // "file" is a regular file, so no folder can be made below it and the setting is refused.
  EXPECT_ANY_THROW(backups->SetBackupDir(ctx, (out.path() / "file" / "b").string()));
  backups->SetBackupDir(ctx, "  ");
  // The fallback "?" tells a setting stored as empty from one that is missing: blanks clear the
  // folder but keep the row.
  EXPECT_EQ(store::getSetting(ctx, *db, "storage.backup_dir").value_or("?"), "");
}

}  // namespace
}  // namespace sv::service
