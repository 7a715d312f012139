#include "modules/setup/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "store/sqlite/sqlite.hpp"

namespace sv::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view Marker = ".restore-complete";
constexpr std::string_view WorkingName = "sorvantile-restore.svbk";

Error systemError(std::string_view what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// The data folder without a trailing separator, so its siblings are named beside it.
fs::path folderOf(const std::string& dataDir) {
  auto p = fs::path(dataDir).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  return p;
}

fs::path siblingOf(const fs::path& data) { return fs::path(data.string() + "-restoring"); }

std::string setAsideName(const fs::path& data, Time now) {
  const auto p = localParts(now);
  return fmt::format("{}-replaced-{:04}-{:02}-{:02}-{:02}{:02}", data.string(), p.year, p.month, p.day, p.hour,
                     p.minute);
}

void makeFolder(const fs::path& dir) {
  fs::path made;
  for (const auto& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) throw systemError("preparing " + made.string());
  }
}

void writeMarker(const fs::path& sibling, const std::string& setAside) {
  const auto path = sibling / Marker;
  CloseFd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (f.fd < 0) throw systemError("marking the restore complete");
  if (!setAside.empty() && ::write(f.fd, setAside.data(), setAside.size()) != static_cast<ssize_t>(setAside.size()))
    throw systemError("marking the restore complete");
  // Everything unpacked reaches the disk before the marker says it may be swapped in.
  if (::syncfs(f.fd) != 0 || ::fsync(f.fd) != 0) throw systemError("marking the restore complete");
}

std::string readMarker(const fs::path& sibling) {
  std::ifstream in(sibling / Marker, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A rename that never replaces: the set-aside name of an earlier restore is kept, not merged.
void renameNew(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::exists(to, ec)) {
    errno = EEXIST;
    throw systemError(to.string());
  }
  if (std::rename(from.c_str(), to.c_str()) != 0) throw systemError(from.string());
}

void syncParent(const fs::path& data) { syncFolder(data.parent_path().empty() ? "." : data.parent_path().string()); }

// The swap of a complete sibling: the data folder set aside (when it holds a database), the
// sibling renamed in, the marker dropped. Run by the restore and again by a start after a kill.
void swapIn(const fs::path& data, const fs::path& sibling, const std::string& setAside) {
  std::error_code ec;
  if (!setAside.empty() && fs::exists(data, ec)) {
    try {
      renameNew(data, setAside);
    } catch (const std::exception& e) {
      throw wrap(e, "setting the current clinic aside");
    }
  }
  if (fs::exists(data, ec)) {
    // No database was there: the archive's files are moved over what is, the database last.
    std::vector<fs::path> files;  // listed first: the folders are emptied as they are moved
    for (auto it = fs::recursive_directory_iterator(sibling); it != fs::recursive_directory_iterator(); ++it)
      if (!it->is_directory()) files.push_back(it->path().lexically_relative(sibling));
    for (const auto& rel : files) {
      if (rel == "sorvantile.db" || rel == fs::path(Marker)) continue;
      makeFolder((data / rel).parent_path());
      if (std::rename((sibling / rel).c_str(), (data / rel).c_str()) != 0) throw systemError("restoring " + rel.string());
    }
    if (fs::exists(sibling / "sorvantile.db", ec) &&
        std::rename((sibling / "sorvantile.db").c_str(), (data / "sorvantile.db").c_str()) != 0)
      throw systemError("restoring the database");
    syncFolder(data.string());
    fs::remove_all(sibling, ec);
  } else if (std::rename(sibling.c_str(), data.c_str()) != 0) {
    auto failure = systemError("putting the restored clinic in place");
    if (!setAside.empty()) std::rename(setAside.c_str(), data.c_str());
    throw failure;
  }
  syncParent(data);
  fs::remove(data / Marker, ec);
}

}  // namespace

std::string StagedRestorePath(const std::string& dataDir) {
  return (fs::path(dataDir) / "restore" / "pending.svbk").string();
}

std::string restoredPath(std::string_view entry) {
  if (entry.rfind("files/", 0) != 0) return {};
  auto rest = entry.substr(6);
  if (rest.empty() || rest.front() == '/' || rest.find("..") != std::string_view::npos ||
      rest.find('\\') != std::string_view::npos || rest.find('\0') != std::string_view::npos ||
      rest.find(':') != std::string_view::npos || rest.back() == '/')
    return {};
  if (rest.rfind("lab-reports/", 0) != 0 && rest.rfind("branding/", 0) != 0) return {};
  for (std::size_t at = 0; at <= rest.size();) {
    auto next = rest.find('/', at);
    auto part = rest.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (part.empty() || part == ".") return {};
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return std::string(rest);
}

std::string restoreStamp(Time t) {
  static constexpr const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                                           "July",    "August",   "September", "October", "November", "December"};
  auto p = localParts(t);
  int hour = p.hour % 12 == 0 ? 12 : p.hour % 12;
  return fmt::format("{} {} {}, {}:{:02} {}", p.day, months[p.month - 1], p.year, hour, p.minute,
                     p.hour < 12 ? "AM" : "PM");
}

namespace {

// Writes `target` (0600, never through a link, its folders 0700) from what `fill` hands the sink.
void writeTarget(const std::string& target, const std::function<void(const EntrySink&)>& fill) {
  makeFolder(fs::path(target).parent_path());
  CloseFd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (out.fd < 0) throw systemError("writing " + target);
  fill([&](const char* bytes, std::size_t n) { writeAll(out.fd, bytes, n, "writing " + target); });
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) throw systemError("writing " + target);
}

}  // namespace

void extract(zip_t* archive, std::uint64_t index, const std::string& target) {
  const char* name = zip_get_name(archive, index, 0);
  const std::string entry = name ? name : "";
  writeTarget(target, [&](const EntrySink& sink) {
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> in(zip_fopen_index(archive, index, 0), zip_fclose);
    if (!in) throw Error(fmt::format("reading {} from the backup: {}", entry, zip_strerror(archive)));
    std::array<char, 1 << 16> buf;
    for (;;) {
      zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
      if (n < 0) throw Error(fmt::format("writing {}: {}", target, zip_file_strerror(in.get())));
      if (n == 0) break;
      sink(buf.data(), static_cast<std::size_t>(n));
    }
  });
}

void copyOut(const std::string& source, const std::string& destination) {
  copyPrivate(source, destination, "reading the staged backup", "preparing the restore");
}

namespace {

// Unpacks the clinic's files into `sibling`, skipping what is not ours; stops early when `stop` is set.
void extractFiles(zip_t* archive, const fs::path& sibling, const std::atomic<bool>& stop) {
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count && !stop; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive, index, 0);
    if (!raw) continue;
    // The database is written apart, once: a second entry of its name was never checked.
    auto rest = restoredPath(raw);
    if (rest.empty()) continue;
    // Only regular files: a link or a device node written by another system is not one of ours.
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX) {
      auto mode = static_cast<mode_t>(attributes >> 16);
      if (mode != 0 && !S_ISREG(mode)) continue;
    }
    extract(archive, index, (sibling / rest).string());
  }
}

using ZipHandle = std::unique_ptr<zip_t, void (*)(zip_t*)>;

ZipHandle openForRestore(const std::string& archive) {
  int code = 0;
  ZipHandle z(zip_open(archive.c_str(), ZIP_RDONLY, &code), zip_discard);
  if (!z) throw Error(fmt::format("{} is not a Sorvantile backup", fs::path(archive).filename().string()));
  return z;
}

// The files are unpacked on a second thread, from a handle of their own (a libzip handle is not
// shared between threads), while the caller unpacks and checks the database: on a clinic of some
// years the two halves are of a size, and a restore is what keeps the clinic closed.
class FilesBeside {
 public:
  FilesBeside(const std::string& archive, const fs::path& sibling)
      : thread_([this, archive, sibling] {
          try {
            auto z = openForRestore(archive);
            extractFiles(z.get(), sibling, stop_);
          } catch (...) {  // clean-up: not swallowed, handed to finish(), which rethrows it
            failure_ = std::current_exception();
          }
        }) {}
  FilesBeside(const FilesBeside&) = delete;
  FilesBeside& operator=(const FilesBeside&) = delete;
  // A failure of the database's half stops the files' half before the sibling is removed.
  ~FilesBeside() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void finish() {
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::atomic<bool> stop_{false};
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace

Restored RestoreArchive(const std::string& archive, const std::string& dataDir, Time now) {
  Restored out;
  // The database's checksum is checked as it is unpacked below, so it is inflated once; the
  // sibling it goes to is removed if it fails.
  out.manifest = ReadArchiveManifest(archive);
  auto z = openForRestore(archive);

  const auto data = folderOf(dataDir);
  const auto sibling = siblingOf(data);
  std::error_code ec;
  if (fs::exists(data / "sorvantile.db", ec)) {
    out.setAside = setAsideName(data, now);
    // Refused before anything is written: a second restore in the same minute keeps the first's.
    if (fs::exists(out.setAside, ec)) {
      errno = EEXIST;
      throw wrap(systemError(out.setAside), "setting the current clinic aside");
    }
  }
  fs::remove_all(sibling, ec);
  try {
    try {
      makeFolder(sibling);
    } catch (const std::exception& e) {
      throw wrap(e, "preparing the data folder");
    }
    FilesBeside files(archive, sibling);
    writeTarget((sibling / "sorvantile.db").string(),
                [&](const EntrySink& sink) { readDatabase(z.get(), out.manifest, sink); });
    store::sqlite::IntegrityCheck((sibling / "sorvantile.db").string());
    files.finish();
    if (fs::exists(data / "secret.key", ec)) copyFile((data / "secret.key").string(), (sibling / "secret.key").string());
    writeMarker(sibling, out.setAside);
  } catch (...) {
    fs::remove_all(sibling, ec);
    throw;
  }
  try {
    swapIn(data, sibling, out.setAside);
  } catch (...) {
    // Nothing was set aside, or it was put back: the sibling is not wanted.
    if (fs::exists(data / "sorvantile.db", ec) || !fs::exists(data, ec)) fs::remove_all(sibling, ec);
    throw;
  }
  return out;
}

void ApplyPendingRestore(const std::string& dataDir, const Logger& log, Time now) {
  const auto data = folderOf(dataDir);
  const auto sibling = siblingOf(data);
  const auto work = fs::temp_directory_path() / WorkingName;
  std::error_code ec;
  fs::remove(work, ec);  // a start killed during a restore left it
  if (fs::exists(sibling, ec)) {
    if (fs::exists(sibling / Marker, ec)) {
      auto setAside = readMarker(sibling);
      swapIn(data, sibling, setAside);
      log.info("finished a restore that an earlier start left half done",
               {{"previousDataKeptAt", setAside}});
    } else {
      fs::remove_all(sibling, ec);
      log.warn("undid a restore that an earlier start left half done; the clinic is unchanged");
    }
  }

  const auto staged = StagedRestorePath(dataDir);
  // An upload cut off by a stop never became the staged file; its copy is nobody's now.
  for (fs::directory_iterator it(fs::path(staged).parent_path(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("incoming-", 0) == 0) fs::remove(it->path(), ec);
  if (!fs::exists(staged, ec)) return;
  if (std::rename(staged.c_str(), work.c_str()) != 0) {
    copyOut(staged, work.string());
    fs::remove(staged, ec);
  }
  try {
    auto done = RestoreArchive(work.string(), dataDir, now);
    fs::remove(work, ec);
    auto taken = ParseSQLTime(done.manifest.takenAt);
    log.info("restored the clinic from a backup", {{"clinic", done.manifest.clinicName},
                                                   {"takenAt", taken ? restoreStamp(*taken) : done.manifest.takenAt},
                                                   {"files", done.manifest.fileCount},
                                                   {"previousDataKeptAt", done.setAside}});
  } catch (const std::exception& e) {
    fs::remove(work, ec);
    log.error("a staged backup could not be restored; the clinic is unchanged", {{"error", e}, {"backup", staged}});
    throw;
  }
}

}  // namespace sv::service
