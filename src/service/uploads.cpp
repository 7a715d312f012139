/*
 * Stores report files in a folder and finds them again. writeUpload checks the extension and size,
 * takes the digest and hands the bytes to placeFile, which writes a temporary file in the same
 * folder and links it to the first free name, so a file appears under its lasting name only once
 * complete. Reading goes the other way: openUpload has insideFolder resolve the stored path to a
 * regular file within the folder, then opens it and takes the MIME type from its extension.
 * Nothing is kept in memory between calls.
 */
#include "service/uploads.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/random.hpp"
#include "core/time.hpp"

namespace sv::service {

namespace fs = std::filesystem;

namespace {

// Names tried past the first before saving gives up.
constexpr int LastCounter = 500;

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, so each char passes through
  // unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr) != 1)
    throw Error("saving the report: the file's digest could not be made");
  return hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

// Reads errno itself, so it must be called before another call can change it.
Error systemError(std::string_view what) { return errorf("{}: {}", what, std::strerror(errno)); }

// The bytes in a new file of the folder under a name of its own; its path.
std::string temporaryFile(const fs::path& folder, std::string_view bytes, std::string_view what) {
  std::string path = (folder / ".upload-XXXXXX").string();
  int fd = ::mkstemp(path.data());
  if (fd < 0) throw systemError(what);
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    // A short write is no failure: of 100 bytes with 60 taken, the next turn offers the 40 from
    // `done` on.
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  int err = errno;
  // close comes first in the expression so that the descriptor is closed even when the write has
  // failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    errno = err;
    throw systemError(what);
  }
  return path;
}

// Whether `inner` lies inside `outer`: its components begin with all of outer's and go further.
bool inside(const fs::path& outer, const fs::path& inner) {
  // Whole components are compared, not characters: with outer /a/b, /a/b/c is inside, while /a/bc
  // differs at "b" and /a/b itself has nothing further.
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  return i != inner.end() && !i->empty();
}

std::string mimeOf(const fs::path& p) {
  auto ext = lower(p.extension().string());
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  return "application/pdf";
}

}  // namespace

Stored writeUpload(std::string_view folder, std::string_view prefix, std::string_view fileName, std::string_view bytes) {
  const auto ext = lower(fs::path(fileName).extension().string());
  if (ext != ".pdf" && ext != ".jpg" && ext != ".jpeg" && ext != ".png")
    throw Error(ErrUploadType, fmt::format("{}: {}", ErrUploadType.text, ext.empty() ? "no extension" : ext))
        .asRefusal(400);
  if (bytes.size() > UploadLimit) throw refuse(ErrUploadTooLarge);
  if (bytes.empty()) throw refuse(ErrUploadEmpty);

  const fs::path dir(folder);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw errorf("preparing the reports folder: {}", ec.message());

  Stored out{.size = bytes.size(), .sha256 = sha256Hex(bytes)};
  const auto p = localParts(SystemClock().now());
  const auto stamp =
      fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", p.year, p.month, p.day, p.hour, p.minute, p.second);
  // With the prefix "lab" and the stamp 20240305090702, a PDF is tried as lab-20240305090702.pdf,
  // then lab-20240305090702-2.pdf, and so on.
  out.path = placeFile(
      dir.string(), bytes,
      [&](int n) { return n == 1 ? fmt::format("{}-{}{}", prefix, stamp, ext) : fmt::format("{}-{}-{}{}", prefix, stamp, n, ext); },
      "saving the report");
  return out;
}

std::string placeFile(const std::string& folder, std::string_view bytes,
                      const std::function<std::string(int)>& nameFor, std::string_view what) {
  const fs::path dir(folder);
  // The temporary file shares the target's folder because a hard link cannot cross file systems.
  const std::string tmp = temporaryFile(dir, bytes, what);
  for (int n = 1; n <= LastCounter; ++n) {
    const auto path = (dir / nameFor(n)).string();
    // The link is made only where no file has the name: a stored file is never replaced.
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return path;
    }
    if (errno != EEXIST) {
      // The error is built before the unlink, which could overwrite errno.
      auto e = systemError(what);
      ::unlink(tmp.c_str());
      throw e;
    }
  }
  ::unlink(tmp.c_str());
  throw errorf("{}: too many files stored at once", what);
}

fs::path insideFolder(std::string_view folder, std::string_view storedPath) {
  if (storedPath.find_first_not_of(" \t\r\n") == std::string_view::npos) throw Error(ErrNotFound);
  const fs::path base = fs::absolute(fs::path(folder)).lexically_normal();
  // An absolute stored path replaces `base` in the join, and normalising removes any "..", so the
  // check below judges where the path really points.
  const fs::path wanted = fs::absolute(base / fs::path(storedPath)).lexically_normal();
  if (!inside(base, wanted)) throw Error(ErrNotFound);
  // The same once links are followed: a link planted in the folder must not lead out of it.
  std::error_code ec;
  const fs::path realBase = fs::canonical(base, ec);
  if (ec) throw Error(ErrNotFound);
  // canonical fails on a path that does not exist, so a missing file and one outside the folder
  // get the same ErrNotFound.
  fs::path real = fs::canonical(wanted, ec);
  if (ec || !inside(realBase, real) || !fs::is_regular_file(real, ec)) throw Error(ErrNotFound);
  return real;
}

Opened openUpload(std::string_view folder, std::string_view storedPath) {
  const fs::path real = insideFolder(folder, storedPath);
  Opened out;
  out.file.open(real, std::ios::binary);
  if (!out.file) throw Error(ErrNotFound);
  std::error_code ec;
  out.size = fs::file_size(real, ec);
  if (ec) throw Error(ErrNotFound);
  out.mime = mimeOf(real);
  return out;
}

}  // namespace sv::service
