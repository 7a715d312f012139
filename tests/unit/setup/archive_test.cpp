// The backup archive: what it holds and in which order, how it is refused when it is not whole,
// and what a restore writes from it; failures against a real full disk (a small tmpfs, root only).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "modules/setup/archive.hpp"
#include "modules/setup/backups.hpp"
#include "modules/setup/restore.hpp"
#include "store/db.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support/clinic_db.hpp"
#include "support/in_kolkata.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"

namespace sv::service {
namespace {

namespace fs = std::filesystem;

// Reads in binary, so the bytes come back unchanged; a file that cannot be opened reads as an
// empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the parent folders first and replaces a file that is already there, so a test can drop
// bytes anywhere in a tree with one call.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The fixed seed gives the same bytes on every run, and random bytes hardly shrink under deflate,
// so an archive holding them stays at least about n bytes long. The tests that fill a disk depend
// on that.
std::string noise(std::size_t n) {
  std::mt19937_64 r(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(r());
  return out;
}

// The permission bits alone, without the file type. The struct starts zeroed, so a missing file
// gives 0 and fails a comparison with 0600.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A small real database with one table of `rows` rows.
void makeDatabase(const fs::path& file, int rows) {
  Ctx ctx;
  auto db = store::sqlite::Open(ctx, file.string());
  db->Exec(ctx, "CREATE TABLE t (n INTEGER)");
  for (int i = 0; i < rows; ++i) db->Exec(ctx, "INSERT INTO t (n) VALUES (?)", i);
}

// The row count is how the tests tell one clinic's database from another's: 50 rows for the one
// archived, 3 for the one that takes its place.
std::int64_t rowsIn(const fs::path& file) {
  Ctx ctx;
  auto db = store::sqlite::Open(ctx, file.string());
  std::int64_t n = -1;
  db->QueryRow(ctx, "SELECT COUNT(*) FROM t").scan(n);
  return n;
}

// A zip of the named entries as given, written by libzip.
void writeZip(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& entries) {
  int code = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_TRUE(z);
  for (auto& [name, bytes] : entries) {
    // The last argument 0 leaves the buffer with the caller: libzip neither copies nor frees it
    // and reads it only in zip_close, so `entries` must outlive that call.
    auto* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Lists the names in the order the archive's directory holds them. A file that does not open as a
// zip gives an empty list; zip_discard closes without writing anything back.
std::vector<std::string> namesIn(const fs::path& file) {
  int code = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &code);
  std::vector<std::string> out;
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) out.emplace_back(zip_get_name(z, i, 0));
  zip_discard(z);
  return out;
}

// The end records alone (ZIP64) of an archive that says it holds ten million entries.
std::string tooManyEntries() {
  std::string out;
  // Appends the n lowest bytes of v, least significant first, as the zip format stores numbers:
  // le(45, 2) gives 2D 00.
  auto le = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // The ZIP64 end record is 56 bytes long and its size field leaves out the first 12, hence 44.
  // The ten million stands twice, for the entries on this disk and in all.
  le(0x06064b50, 4), le(44, 8), le(45, 2), le(45, 2), le(0, 4), le(0, 4), le(10'000'000, 8), le(10'000'000, 8);
  le(0, 8), le(0, 8);
  le(0x07064b50, 4), le(0, 4), le(0, 8), le(1, 4);
  // The classic end record has only 16 bits for the entry count; 0xFFFF sends the reader to the
  // ZIP64 record for the real figure. The whole file is 56 + 20 + 22 = 98 bytes.
  le(0x06054b50, 4), le(0, 2), le(0, 2), le(0xFFFF, 2), le(0xFFFF, 2), le(0xFFFFFFFF, 4), le(0xFFFFFFFF, 4), le(0, 2);
  return out;
}

// A tmpfs of `bytes` mounted at `dir` for the test, so a write fails for want of room for real.
class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, std::size_t bytes) : dir_(dir) {
    fs::create_directories(dir);
    // Mounting fails without the right to do so; the result is kept rather than thrown, so each
    // test must assert mounted() before it trusts the size limit.
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
  }
  ~SmallDisk() {
    // MNT_DETACH takes the mount out of the tree even while a file on it is still open. As a local
    // of the test, the disk goes before the fixture's temporary folder is deleted.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

class Archives : public test::InKolkata {
 protected:
  void SetUp() override {
    InKolkata::SetUp();
    data = tmp.path() / "data";
    fs::create_directories(data);
    makeDatabase(data / "sorvantile.db", 50);
    // Six files are put beside the database and four belong in an archive: the preview and
    // secret.key are here to show that they are left out.
    put(data / "lab-reports" / "b.pdf", "report");
    put(data / "lab-reports" / "a" / "z.txt", "z");
    put(data / "lab-reports" / "dicom" / "study-1" / "x.dcm", "dicom");
    put(data / "lab-reports" / "dicom" / "previews" / "p.png", "preview");
    put(data / "branding" / "logo.png", "logo");
    put(data / "secret.key", "server key");
  }
  // An archive of the data folder as it stands now.
  fs::path archive(const std::string& name = "a.svbk") {
    // The database goes in from a snapshot, the stored files straight from the data folder. The
    // snapshot is removed afterwards, so the next call starts with that name free.
    auto snap = tmp.path() / "snap.db";
    store::sqlite::Snapshot((data / "sorvantile.db").string(), snap.string());
    auto out = tmp.path() / name;
    ArchiveManifest m{"1.2.3", "Asha Clinic", "2026-12-14T16:13:00.5+05:30", "manual"};
    writeArchive(out.string(), snap.string(), data.string(), m);
    fs::remove(snap);
    return out;
  }
  test::TempDir tmp{"sv-archive"};
  fs::path data;
};

TEST_F(Archives, HoldTheDatabaseThenTheStoredFilesInOrderThenTheManifest) {
  ::umask(0);
  auto file = archive();
  ::umask(022);
  // With the umask at 0 nothing trims the mode from outside, so 0600 has to come from the writer
  // itself.
  EXPECT_EQ(modeOf(file), 0600u);
  // lab-reports comes before branding, which is not alphabetical, but inside each folder the paths
  // are sorted: a/z.txt, b.pdf, then dicom. The manifest comes last.
  EXPECT_EQ(namesIn(file), (std::vector<std::string>{"sorvantile.db", "files/lab-reports/a/z.txt",
                                                     "files/lab-reports/b.pdf", "files/lab-reports/dicom/study-1/x.dcm",
                                                     "files/branding/logo.png", "manifest.json"}));
  int code = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &code);
  ASSERT_TRUE(z);
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    // Every entry is deflated, even the one-byte z.txt that gains nothing from it.
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
  }
  zip_discard(z);
  auto m = VerifyArchive(file.string());
  // Counts stored files only: six entries less the database and the manifest.
  EXPECT_EQ(m.fileCount, 4);
  EXPECT_EQ(m.clinicName, "Asha Clinic");
  EXPECT_EQ(m.databaseSha256.size(), 64u);
  EXPECT_EQ(m.databaseBytes, static_cast<std::int64_t>(fs::file_size(data / "sorvantile.db")));
}

TEST_F(Archives, ThatAreNotWholeAreRefused) {
  auto whole = archive();
  std::string db;
  {
    int code = 0;
    zip_t* z = zip_open(whole.c_str(), ZIP_RDONLY, &code);
    zip_file_t* f = zip_fopen(z, "sorvantile.db", 0);
    // One read takes the whole database only while it stays under 1 MiB; a bigger one would be cut
    // short, and the cases built from it would fail for the wrong reason.
    std::string bytes(1 << 20, '\0');
    bytes.resize(static_cast<std::size_t>(zip_fread(f, bytes.data(), bytes.size())));
    zip_fclose(f);
    zip_discard(z);
    db = bytes;
  }
  auto good = VerifyArchive(whole.string());
  // Starts from the manifest of a good archive and changes the checksum alone, so a refusal can
  // only be about the checksum.
  auto manifest = [&](std::string sha) {
    auto m = good;
    m.databaseSha256 = std::move(sha);
    return manifestText(m);
  };
  // The same sum in capitals is refused: the comparison is by exact text, not by the value of the
  // hex digits.
  std::string upper = good.databaseSha256;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An empty checksum is accepted, so the comparison is made only when the manifest names one. The
  // other cases must fail with exactly the text given.
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"an empty checksum", [&](auto& f) { writeZip(f, {{"sorvantile.db", db}, {"manifest.json", manifest("")}}); }, ""},
      {"an upper-case checksum",
       [&](auto& f) { writeZip(f, {{"sorvantile.db", db}, {"manifest.json", manifest(upper)}}); },
       "this backup is damaged: the database does not match its own checksum"},
      {"another database",
       [&](auto& f) { writeZip(f, {{"sorvantile.db", db + "x"}, {"manifest.json", manifest(good.databaseSha256)}}); },
       "this backup is damaged: the database does not match its own checksum"},
      {"no manifest", [&](auto& f) { writeZip(f, {{"sorvantile.db", db}}); },
       "x.svbk has no manifest — it is not a Sorvantile backup"},
      {"not a zip", [&](auto& f) { put(f, "PK\3\4 but nothing more"); }, "x.svbk is not a Sorvantile backup"},
      {"no database", [&](auto& f) { writeZip(f, {{"manifest.json", manifest("")}}); }, "x.svbk contains no database"},
      {"a manifest that is no JSON", [&](auto& f) { writeZip(f, {{"sorvantile.db", db}, {"manifest.json", "{"}}); },
       "x.svbk has an unreadable manifest"},
      {"a cut archive", [&](auto& f) { put(f, slurp(whole).substr(0, fs::file_size(whole) / 2)); },
       "x.svbk is not a Sorvantile backup"},
      {"a directory of ten million entries", [&](auto& f) { put(f, tooManyEntries()); },
       "x.svbk holds more files than a Sorvantile backup can"},
  };
  for (auto& c : cases) {
    // The same name serves each case because the refusals quote it. The old file is removed first,
    // so no case can pass on what the one before left.
    auto file = tmp.path() / "x.svbk";
    fs::remove(file);
    c.make(file);
    try {
      VerifyArchive(file.string());
      // Reached only when nothing was thrown, which is right for an empty refusal alone. If an
      // accepted case does throw, the comparison in the handler fails instead.
      EXPECT_EQ(c.refusal, "") << c.what << " was accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.refusal) << c.what;
    }
  }
  // A byte flipped inside the compressed database: the zip reader's CRC (or inflate) fails.
  auto bytes = slurp(whole);
  // The database is the first entry, and its header takes 30 bytes plus 13 for the name, so byte
  // 200 lies well behind it. XOR with a non-zero value is sure to change the byte.
  bytes[200] = static_cast<char>(bytes[200] ^ 0x55);
  put(tmp.path() / "flipped.svbk", bytes);
  EXPECT_THROW(VerifyArchive((tmp.path() / "flipped.svbk").string()), std::exception);
}

TEST_F(Archives, AWriteThatRunsOutOfRoomLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  // 512 KiB that will not compress, against a disk of 256 KiB: the write must fail part way, after
  // some bytes have already landed. The snapshot lies outside the small disk, so only the archive
  // runs short.
  put(data / "lab-reports" / "big.bin", noise(512 << 10));
  auto full = tmp.path() / "full";
  SmallDisk disk(full, 256 << 10);
  ASSERT_TRUE(disk.mounted());
  auto snap = tmp.path() / "snap.db";
  store::sqlite::Snapshot((data / "sorvantile.db").string(), snap.string());
  EXPECT_ANY_THROW(writeArchive((full / "sorvantile-x.svbk.part").string(), snap.string(), data.string(), {}));
  // The unfinished .part file has to be gone as well, not just the finished name.
  EXPECT_TRUE(fs::is_empty(full));
}

TEST(RestoredNames, OnlyStoredFilesBelowTheDataFolder) {
  // An empty path means the entry is refused. The rule goes by the text of the name and is
  // stricter than the file system: "a..b" climbs nowhere, yet is refused for its two dots.
  // secret.key and restore/ lie below the data folder and are still refused. The entry with a NUL
  // in it is given its length, 21, since a plain literal would end at the NUL.
  struct Case {
    std::string entry, path;
  } cases[] = {
      {"files/lab-reports/a.pdf", "lab-reports/a.pdf"},
      {"files/branding/logo.png", "branding/logo.png"},
      {"files/lab-reports/dicom/study-1/x.dcm", "lab-reports/dicom/study-1/x.dcm"},
      {"files/../x", ""},
      {"files/lab-reports/../../x", ""},
      {"files/lab-reports/a..b", ""},
      {"files//etc/x", ""},
      {"files/lab-reports/a\\b", ""},
      {"files/C:/x", ""},
      {"files/lab-reports/c:x", ""},
      {"files/", ""},
      {"files/lab-reports/", ""},
      {"files/lab-reports//a", ""},
      {"files/lab-reports/./a", ""},
      {"files/secret.key", ""},
      {"files/restore/pending.svbk", ""},
      {"manifest.json", ""},
      {"sorvantile.db", ""},
      {std::string("files/lab-reports/a\0b", 21), ""},
  };
  for (auto& c : cases) EXPECT_EQ(restoredPath(c.entry), c.path) << c.entry;
}

class Restores : public Archives {
 protected:
  // The working copy of a restore goes to the temporary folder: this test's own.
  void SetUp() override {
    Archives::SetUp();
    // The value is copied before setenv, which may make the pointer from getenv invalid. An empty
    // optional records that the variable was not set, so TearDown can unset it again instead of
    // leaving it empty.
    if (const char* was = std::getenv("TMPDIR")) tmpdir = was;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  void TearDown() override {
    if (tmpdir) ::setenv("TMPDIR", tmpdir->c_str(), 1);
    else ::unsetenv("TMPDIR");
    Archives::TearDown();
  }
  std::optional<std::string> tmpdir;
  // The data folder's tree: every file's path and bytes, the database by its rows.
  std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      auto rel = e.path().lexically_relative(root).generic_string();
      // Skips the database with its -wal and -shm files, whose bytes can change by merely opening
      // it. Only names at the root match, as rel must begin with the text.
      if (rel.rfind("sorvantile.db", 0) == 0) continue;
      out[rel] = slurp(e.path());
    }
    // Stands in the map as "50 rows" or "3 rows", so two trees compare equal when the files match
    // byte for byte and the databases hold equally many rows.
    if (fs::exists(root / "sorvantile.db")) out["sorvantile.db"] = std::to_string(rowsIn(root / "sorvantile.db")) + " rows";
    return out;
  }
  // The current data folder made into another clinic's: a new database and a file of its own.
  void changeClinic() {
    // The -wal and -shm files must go with the database: SQLite pairs them by name, and old ones
    // would be taken for the new file's. Removing a file that is not there is no error.
    fs::remove(data / "sorvantile.db");
    fs::remove(data / "sorvantile.db-wal");
    fs::remove(data / "sorvantile.db-shm");
    makeDatabase(data / "sorvantile.db", 3);
    put(data / "lab-reports" / "later.pdf", "later");
    // Differs from the key in place when the archive was made, so a test can tell which one a
    // restore left behind.
    put(data / "secret.key", "this server's key");
  }
  Time now = test::at("2026-12-14 10:43:00");  // 16:13 in Kolkata
  // The name carries the clinic's local time to the minute: 10:43 UTC plus 5:30 is 16:13, so
  // "data" becomes "data-replaced-2026-12-14-1613".
  fs::path setAside() { return fs::path(data.string() + "-replaced-2026-12-14-1613"); }
  // A restore is built up here, next to the data folder, and then renamed into place. Both names
  // derive from `data`, so they follow when a test points it elsewhere.
  fs::path sibling() { return fs::path(data.string() + "-restoring"); }
};

TEST_F(Restores, PutTheArchiveInPlaceAndSetTheOldFolderAside) {
  auto file = archive();
  changeClinic();
  auto before = tree(data);
  ::umask(0);
  auto done = RestoreArchive(file.string(), data.string(), now);
  ::umask(022);
  EXPECT_EQ(done.setAside, setAside().string());
  // The folder set aside is the whole earlier clinic, with its database, its later.pdf and its
  // key.
  EXPECT_EQ(tree(setAside()), before);
  EXPECT_EQ(rowsIn(data / "sorvantile.db"), 50);
  auto after = tree(data);
  // The restored folder replaces the old one and is not merged with it: a file added after the
  // archive was made is found only in the folder set aside.
  EXPECT_EQ(after.count("lab-reports/later.pdf"), 0u);
  EXPECT_EQ(after.count("lab-reports/dicom/previews/p.png"), 0u);
  EXPECT_EQ(after["lab-reports/b.pdf"], "report");
  EXPECT_EQ(after["branding/logo.png"], "logo");
  EXPECT_EQ(after["secret.key"], "this server's key");  // carried over: sealed secrets still open
  EXPECT_EQ(after.count(".restore-complete"), 0u);
  EXPECT_EQ(modeOf(data / "sorvantile.db"), 0600u);
  EXPECT_EQ(modeOf(data / "lab-reports" / "b.pdf"), 0600u);
  EXPECT_EQ(modeOf(data / "lab-reports"), 0700u);
  EXPECT_FALSE(fs::exists(sibling()));
}

TEST_F(Restores, OverAFolderWithoutADatabaseSetNothingAside) {
  auto file = archive();
  fs::remove_all(data);
  put(data / "secret.key", "k");
  put(data / "tls" / "cert.pem", "cert");
  auto done = RestoreArchive(file.string(), data.string(), now);
  // With no database there is no clinic to keep, so no folder is set aside and the path is empty.
  // The files already there, the key and the certificate, are carried over into the restored
  // folder.
  EXPECT_EQ(done.setAside, "");
  auto after = tree(data);
  EXPECT_EQ(after["tls/cert.pem"], "cert");
  EXPECT_EQ(after["secret.key"], "k");
  EXPECT_EQ(after["lab-reports/b.pdf"], "report");
  EXPECT_EQ(rowsIn(data / "sorvantile.db"), 50);
  EXPECT_FALSE(fs::exists(sibling()));
}

TEST_F(Restores, ThatCannotFinishLeaveTheDataFolderAsItWas) {
  auto file = archive();
  changeClinic();
  auto before = tree(data);
  // A second restore in the same minute: the set-aside name is taken.
  fs::create_directories(setAside() / "earlier");
  // The folder "earlier" inside matters: a POSIX rename may replace an empty directory, so only
  // one with something in it surely blocks the name.
  try {
    RestoreArchive(file.string(), data.string(), now);
    ADD_FAILURE() << "restored over a taken set-aside name";
  } catch (const std::exception& e) {
    // Only the beginning is compared, as the rest of the message is not fixed by the test.
    EXPECT_EQ(std::string(e.what()).rfind("setting the current clinic aside: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(tree(data), before);
  EXPECT_TRUE(fs::is_empty(setAside() / "earlier"));
  // Frees the name again, so that the archives below fail through their own fault and not through
  // this one.
  fs::remove_all(setAside());
  // A damaged archive, and one whose database is no database.
  auto bytes = slurp(file);
  bytes[300] = static_cast<char>(bytes[300] ^ 1);
  put(tmp.path() / "flipped.svbk", bytes);
  EXPECT_ANY_THROW(RestoreArchive((tmp.path() / "flipped.svbk").string(), data.string(), now));
  // The manifest "{}" is valid JSON that names no checksum, so it is the check of the database
  // itself that has to refuse this one.
  writeZip(tmp.path() / "nodb.svbk", {{"sorvantile.db", "not a database at all, but long enough to look"},
                                      {"manifest.json", "{}"}});
  EXPECT_ANY_THROW(RestoreArchive((tmp.path() / "nodb.svbk").string(), data.string(), now));
  // A sound database whose manifest names another's checksum: integrity_check alone would pass it.
  ArchiveManifest other;
  // As long as a real SHA-256 in hex but not the sum of these bytes, so the checksum is the only
  // thing wrong with the archive.
  other.databaseSha256 = std::string(64, '0');
  const auto sound = slurp(data / "sorvantile.db");
  writeZip(tmp.path() / "othersum.svbk", {{"sorvantile.db", sound}, {"manifest.json", manifestText(other)}});
  try {
    RestoreArchive((tmp.path() / "othersum.svbk").string(), data.string(), now);
    ADD_FAILURE() << "restored a database that does not match its checksum";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "this backup is damaged: the database does not match its own checksum");
  }
  // A file that cannot be put in place (a later entry needs the first as its folder) while the
  // database unpacks and checks sound: the files' half alone fails, and the restore with it.
  writeZip(tmp.path() / "clash.svbk", {{"sorvantile.db", sound},
                                       {"manifest.json", manifestText(ArchiveManifest{})},
                                       {"files/lab-reports/a", "x"},
                                       {"files/lab-reports/a/b", "y"}});
  EXPECT_ANY_THROW(RestoreArchive((tmp.path() / "clash.svbk").string(), data.string(), now));
  // One look serves the four failures since the last comparison: a change made by any of them
  // would still show here, as would a folder left beside the data.
  EXPECT_EQ(tree(data), before);
  EXPECT_FALSE(fs::exists(sibling()));
  EXPECT_FALSE(fs::exists(sibling()));
  EXPECT_FALSE(fs::exists(setAside()));
}

TEST_F(Restores, ThatRunOutOfRoomLeaveTheDataFolderByteForByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  // 1.5 MiB of noise goes into the archive, which stays on the ordinary disk. The data folder then
  // moves to a disk of 1 MiB, where the stored files cannot fit.
  put(data / "lab-reports" / "big.bin", noise(1536 << 10));
  auto file = archive();
  auto disk = tmp.path() / "disk";
  SmallDisk small(disk, 1 << 20);
  ASSERT_TRUE(small.mounted());
  // From here sibling() and setAside() lie on the small disk too, so the unpacking hits the limit
  // there. The temporary folder for the working copy stays outside it.
  data = disk / "data";
  fs::create_directories(data);
  makeDatabase(data / "sorvantile.db", 3);
  put(data / "secret.key", "k");
  auto before = tree(data);
  EXPECT_ANY_THROW(RestoreArchive(file.string(), data.string(), now));
  EXPECT_EQ(tree(data), before);
  EXPECT_FALSE(fs::exists(sibling()));
  EXPECT_FALSE(fs::exists(setAside()));
}

TEST_F(Restores, AStartFinishesACompleteSwapAndUndoesAnIncompleteOne) {
  auto file = archive();
  changeClinic();
  const auto before = tree(data);
  struct Case {
    std::string what;
    std::function<void()> leave;  // the state a kill left
    bool restored;
  } cases[] = {
      {"unpacking half done",
       [&] {
         // There is no marker file in the sibling, so a start must take it for unfinished, drop it
         // and keep the current clinic.
         put(sibling() / "sorvantile.db", "half");
         put(sibling() / "lab-reports" / "b.pdf", "rep");
       },
       false},
      {"unpacked, not yet swapped",
       [&] {
         // Runs a real restore and then renames backwards, so the sibling holds exactly what a
         // restore produces.
         RestoreArchive(file.string(), data.string(), now);
         // Put the state back to just before the swap: the restored folder as the sibling with its marker.
         fs::rename(data, sibling());
         fs::rename(setAside(), data);
         // The marker says that the unpacking is complete, and its text is the path where the
         // current folder is to be set aside.
         put(sibling() / ".restore-complete", setAside().string());
       },
       true},
      {"set aside, not yet renamed in",
       [&] {
         RestoreArchive(file.string(), data.string(), now);
         // The data folder is now missing and the old clinic already lies in the set-aside folder,
         // so a start has only the last rename left to do.
         fs::rename(data, sibling());
         put(sibling() / ".restore-complete", setAside().string());
       },
       true},
  };
  for (auto& c : cases) {
    c.leave();
    test::Lines lines;
    // The start comes an hour later, yet the old clinic is expected under the 16:13 name: the path
    // must come from the marker, not from the clock.
    ApplyPendingRestore(data.string(), lines.logger(), now + std::chrono::hours(1));
    EXPECT_FALSE(fs::exists(sibling())) << c.what;
    if (c.restored) {
      EXPECT_EQ(rowsIn(data / "sorvantile.db"), 50) << c.what;
      EXPECT_EQ(tree(setAside()), before) << c.what;
      EXPECT_FALSE(fs::exists(data / ".restore-complete")) << c.what;
      // Back to the clinic before, for the next case.
      fs::remove_all(data);
      fs::rename(setAside(), data);
    } else {
      EXPECT_EQ(tree(data), before) << c.what;
    }
  }
}

TEST_F(Restores, AStagedArchiveThatFailsAtStartIsDiscardedWithTheClinicUnchanged) {
  auto file = archive();
  changeClinic();
  auto before = tree(data);
  auto bytes = slurp(file);
  bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 1);
  put(StagedRestorePath(data.string()), bytes);
  // Taken again because the staged archive lies inside the data folder and so belongs to its tree;
  // it is taken out of the expectation once it has been discarded.
  before = tree(data);
  test::Lines lines;
  // The failure is both thrown to the caller and logged, and the staged file is removed, so the
  // next start does not meet the same broken archive again.
  EXPECT_ANY_THROW(ApplyPendingRestore(data.string(), lines.logger(), now));
  EXPECT_EQ(lines.count("a staged backup could not be restored; the clinic is unchanged"), 1u);
  auto after = tree(data);
  EXPECT_EQ(after.count("restore/pending.svbk"), 0u);  // tried once
  before.erase("restore/pending.svbk");
  EXPECT_EQ(after, before);
  // And a good one is put in place, logged with the manifest's figures.
  put(StagedRestorePath(data.string()), slurp(file));
  ApplyPendingRestore(data.string(), lines.logger(), now);
  EXPECT_EQ(rowsIn(data / "sorvantile.db"), 50);
  auto said = lines.matching("restored the clinic from a backup");
  ASSERT_EQ(said.size(), 1u);
  // The time is that of the manifest, 16:13:00.5 at +05:30, shown as the clinic's local time
  // without its seconds.
  EXPECT_NE(said[0].find("14 December 2026, 4:13 PM"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find(setAside().string()), std::string::npos) << said[0];
  // A start with nothing staged leaves the folder alone and says nothing.
  auto now2 = tree(data);
  test::Lines quiet;
  ApplyPendingRestore(data.string(), quiet.logger(), now);
  EXPECT_EQ(tree(data), now2);
  EXPECT_TRUE(quiet.all().empty());
}

TEST(StorageFigures, TheLowSpaceRule) {
  constexpr std::uint64_t GB = 1'000'000'000;
  // Low means under a tenth of the disk free (49 of 500 GB, but not 50), or a backup folder with
  // less than twice the last backup free (3 GB for one of 2 GB, but not 4). A total of 0 is never
  // low, and a folder's free space of 0 or no last backup switches the second rule off.
  struct Case {
    std::uint64_t total, free;
    bool dirSet;
    std::uint64_t dirFree;
    std::int64_t last;
    bool low;
  } cases[] = {
      {500 * GB, 49 * GB, false, 0, 0, true},   {500 * GB, 50 * GB, false, 0, 0, false},
      {0, 0, false, 0, 0, false},               {0, 0, true, 1, 2 * GB, false},
      {500 * GB, 400 * GB, true, 3 * GB, 2 * GB, true}, {500 * GB, 400 * GB, true, 4 * GB, 2 * GB, false},
      {500 * GB, 400 * GB, true, 0, 2 * GB, false},     {500 * GB, 400 * GB, false, 3 * GB, 2 * GB, false},
      {500 * GB, 400 * GB, true, 3 * GB, 0, false},
  };
  for (auto& c : cases)
    EXPECT_EQ(lowSpace(c.total, c.free, c.dirSet, c.dirFree, c.last), c.low)
        << c.total << " " << c.free << " " << c.dirFree << " " << c.last;
}

TEST(StorageFigures, StoredFilesAreToldApartByPath) {
  // The sizes are powers of two, so each sum shows which files went into it: 48 is 16 + 32, both
  // previews whatever their ending, and 76 is 4 + 8 + 64. The ending .DCM in capitals, or a .dcm
  // outside dicom/, counts as other.
  Storage s;
  countStored(s, "dicom/a.dcm", 1);
  countStored(s, "dicom/study-1/b.dcm", 2);
  countStored(s, "dicom/a.DCM", 4);
  countStored(s, "a.dcm", 8);
  countStored(s, "dicom/previews/p.png", 16);
  countStored(s, "dicom/previews/q.dcm", 32);
  countStored(s, "report.pdf", 64);
  EXPECT_EQ(s.dicomBytes, 3);
  EXPECT_EQ(s.dicomFiles, 2);
  EXPECT_EQ(s.previewBytes, 48);
  EXPECT_EQ(s.otherBytes, 76);
}

}  // namespace
}  // namespace sv::service
