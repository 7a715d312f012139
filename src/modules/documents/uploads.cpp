/*
 * Puts files into a folder and hands them back by their stored path. writeUpload and placeFile
 * share one route: temporaryFile copies the body into a hidden file of the target folder while
 * feeding a SHA-256 digest, then linkToFreeName gives it its final name. Between the two steps the
 * caller checks the result and must remove the temporary file itself when it refuses. Reading goes
 * through insideFolder, which settles the real path before openUpload opens it.
 */
#include "modules/documents/uploads.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/random.hpp"
#include "core/text.hpp"
#include "core/viewstream.hpp"

namespace sv::service {

namespace fs = std::filesystem;

namespace {

// Names tried past the first before saving gives up.
constexpr int LastCounter = 500;

// Reads errno, so it must be called before any other system call can overwrite it.
Error systemError(std::string_view what) { return errorf("{}: {}", what, std::strerror(errno)); }

// A running SHA-256: add takes the pieces in order, and hexDigest finishes the context, so it is
// called once, after the last piece.
struct Digest {
  Digest() {
    md.reset(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
      throw Error("saving the report: the file's digest could not be made");
  }
  void add(const char* data, std::size_t n) {
    if (EVP_DigestUpdate(md.get(), data, n) != 1) throw Error("saving the report: the file's digest could not be made");
  }
  std::string hexDigest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(md.get(), out, &n) != 1)
      throw Error("saving the report: the file's digest could not be made");
    return hex(std::string_view(reinterpret_cast<const char*>(out), n));
  }
  // The deleter frees the context even when the constructor throws, since this member is already
  // built by then.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{nullptr, EVP_MD_CTX_free};
};

// A write may take fewer bytes than asked, so it goes on from where the last one stopped, and one
// interrupted by a signal is tried again. On false, errno still tells the cause of a failed write.
bool writeAll(int fd, const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The first bytes of a body, as much as telling its type needs.
constexpr std::size_t HeadBytes = 16;

// Whoever receives this owns the file at path and has to link or unlink it.
struct Temporary {
  std::string path;
  std::uint64_t copied = 0;
  std::string head;  // the first HeadBytes bytes
};

// Copies at most the limit and one byte more of the body into a new file of the folder under a
// name of its own, and into the digest.
Temporary temporaryFile(const fs::path& folder, std::istream& body, Digest& digest, std::string_view what) {
  // Made in the target folder itself because a hard link cannot cross file systems.
  std::string path = (folder / ".upload-XXXXXX").string();
  // mkstemp replaces the X's in path with a name no file has, and creates the file readable by its
  // owner alone; the mode is widened next.
  int fd = ::mkstemp(path.data());
  if (fd < 0) throw systemError(what);
  ::fchmod(fd, 0644);
  std::uint64_t copied = 0;
  std::string head;
  bool ok = true, readFailed = false;
  std::vector<char> chunk(64 << 10);
  // The extra byte is how a caller tells a full-sized body from a larger one. The limit is
  // 26,214,400 bytes, or 400 full chunks; the next read then asks for 1 byte, and getting it makes
  // copied 26,214,401 and ends the loop.
  while (ok && copied <= UploadLimit) {
    const auto want = std::min<std::uint64_t>(chunk.size(), UploadLimit + 1 - copied);
    body.read(chunk.data(), static_cast<std::streamsize>(want));
    // The last read usually falls short and sets the stream's fail bit, yet its bytes count, so
    // they are stored before the state is looked at.
    const auto got = static_cast<std::size_t>(body.gcount());
    if (got > 0) {
      if (head.size() < HeadBytes) head.append(chunk.data(), std::min(got, HeadBytes - head.size()));
      digest.add(chunk.data(), got);
      ok = writeAll(fd, chunk.data(), got);
      copied += got;
    }
    if (body.bad()) readFailed = true;
    if (!body || got == 0) break;
  }
  // The cause is kept aside because close and unlink can both change errno.
  int err = errno;
  // The bytes are forced to disk before the file can get its final name.
  ok = ok && ::fsync(fd) == 0;
  if (!ok) err = errno;
  const bool closed = ::close(fd) == 0;
  if (!closed && ok) err = errno;
  if (!ok || !closed || readFailed) {
    ::unlink(path.c_str());
    if (readFailed && ok && closed) throw errorf("{}: the upload could not be read", what);
    errno = err;
    throw systemError(what);
  }
  return {path, copied, std::move(head)};
}

// Whether `inner` lies inside `outer`: its components begin with all of outer's and go further.
bool inside(const fs::path& outer, const fs::path& inner) {
  // Comparing components rather than text keeps "/data/lab-old/x" out of "/data/lab", though the
  // one string begins with the other. The folder is not inside itself.
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  return i != inner.end() && !i->empty();
}

// Links the whole temporary file to the first of nameFor(1), nameFor(2), ... that no file has
// and removes the temporary name; none when every name is taken.
std::optional<std::string> linkToFreeName(const fs::path& dir, const std::string& tmp,
                                          const std::function<std::string(int)>& nameFor, std::string_view what) {
  for (int n = 1; n <= LastCounter; ++n) {
    const auto path = (dir / nameFor(n)).string();
    // The link is made only where no file has the name: a stored file is never replaced.
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      // The file had two names for a moment; dropping the temporary one leaves the content under
      // this path.
      return path;
    }
    if (errno != EEXIST) {
      // Built before the unlink, which could change errno.
      auto e = systemError(what);
      ::unlink(tmp.c_str());
      throw e;
    }
  }
  ::unlink(tmp.c_str());
  return std::nullopt;
}

// Goes by the extension alone, and whatever is not a JPEG or PNG name comes out as PDF.
std::string mimeOf(const fs::path& p) {
  const auto ext = extensionOf(p.string());
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  return "application/pdf";
}

}  // namespace

// "scan.PDF" gives ".pdf", while "a.b/c" gives an empty string because its dot belongs to a
// folder.
std::string extensionOf(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find_first_of("/\\", dot) != std::string_view::npos) return "";
  return asciiLower(name.substr(dot));
}

namespace {

// An SVG drawing as XML: after a byte-order mark, the XML declaration, comments, processing
// instructions and a document type, the first element is <svg>.
bool svgDrawing(std::string_view b) {
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  for (;;) {
    b = trimSpace(b, " \t\r\n");
    // False means the construct is never closed, and the text is then not taken as a drawing.
    auto skipPast = [&](std::string_view end) {
      auto at = b.find(end);
      if (at == std::string_view::npos) return false;
      b.remove_prefix(at + end.size());
      return true;
    };
    if (b.starts_with("<?")) {
      if (!skipPast("?>")) return false;
    } else if (b.starts_with("<!--")) {
      if (!skipPast("-->")) return false;
    } else if (b.starts_with("<!DOCTYPE") || b.starts_with("<!doctype")) {
      if (!skipPast(">")) return false;
    } else {
      break;
    }
  }
  // The character after "<svg" must end the element's name, so "<svgx>" does not pass.
  return b.starts_with("<svg") && b.size() > 4 && (b[4] == '>' || b[4] == '/' || b[4] == ' ' || b[4] == '\t' ||
                                                   b[4] == '\r' || b[4] == '\n');
}

}  // namespace

bool holdsType(std::string_view mime, std::string_view head) {
  if (mime == "application/pdf") return head.starts_with("%PDF");
  if (mime == "image/png") return head.starts_with("\x89PNG\r\n\x1a\n");
  if (mime == "image/jpeg") return head.starts_with("\xFF\xD8\xFF");
  // Bytes 4 to 7 hold the RIFF length, which varies, so they are skipped.
  if (mime == "image/webp") return head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP";
  // The length 4 is spelled out because the tag starts with a zero byte: read as a C string it
  // would be empty, and every head starts with an empty string.
  if (mime == "font/ttf" || mime == "font/otf")
    return head.starts_with(std::string_view("\0\1\0\0", 4)) || head.starts_with("true") || head.starts_with("OTTO");
  if (mime == "font/woff") return head.starts_with("wOFF");
  if (mime == "font/woff2") return head.starts_with("wOF2");
  if (mime == "image/svg+xml") return svgDrawing(head);
  return false;
}

void checkUploadType(std::string_view name) {
  const auto ext = extensionOf(name);
  if (ext != ".pdf" && ext != ".jpg" && ext != ".jpeg" && ext != ".png")
    throw Error(ErrReportType, fmt::format("{}: {}", ErrReportType.text, ext)).asRefusal(400);
}

Stored writeUpload(std::string_view folder, std::string_view prefix, std::string_view fileName, std::istream& body,
                   const Clock& clock) {
  // The name is judged before the folder is made or any of the body is read.
  checkUploadType(fileName);
  const auto ext = extensionOf(fileName);

  const fs::path dir(folder);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw errorf("preparing the reports folder: {}", ec.message());

  // Taken before the body is copied, so a slow upload carries the time it began.
  const auto p = localParts(clock.now());
  const auto stamp =
      fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", p.year, p.month, p.day, p.hour, p.minute, p.second);
  Digest digest;
  const auto [tmp, size, head] = temporaryFile(dir, body, digest, "saving the report");
  // Size comes before type, so that an empty body is reported as empty and not as the wrong type.
  if (size > UploadLimit || size == 0) {
    ::unlink(tmp.c_str());
    throw refuse(size ? ErrUploadTooLarge : ErrUploadEmpty);
  }
  if (!holdsType(mimeOf(fs::path(fileName)), head)) {
    ::unlink(tmp.c_str());
    throw Error(ErrReportType, fmt::format("{}: the file does not hold what {} says", ErrReportType.text, ext))
        .asRefusal(400);
  }
  Stored out{.size = size, .sha256 = digest.hexDigest()};
  auto path = linkToFreeName(
      dir, tmp,
      [&](int n) { return n == 1 ? fmt::format("{}-{}{}", prefix, stamp, ext) : fmt::format("{}-{}-{}{}", prefix, stamp, n, ext); },
      "saving the report");
  if (!path) throw refuse("saving the report: too many reports filed at once");
  out.path = std::move(*path);
  return out;
}

// Unlike writeUpload this does not create the folder: when it is missing, making the temporary
// file fails.
std::string placeFile(const std::string& folder, std::string_view bytes,
                      const std::function<std::string(int)>& nameFor, std::string_view what) {
  const fs::path dir(folder);
  ViewStream body(bytes);
  Digest digest;
  const auto [tmp, copied, head] = temporaryFile(dir, body, digest, what);
  if (copied != bytes.size()) {
    ::unlink(tmp.c_str());
    throw errorf("{}: the file is too large to store", what);
  }
  auto path = linkToFreeName(dir, tmp, nameFor, what);
  if (!path) throw errorf("{}: too many files stored at once", what);
  return std::move(*path);
}

fs::path insideFolder(std::string_view folder, std::string_view storedPath) {
  if (storedPath.find_first_not_of(" \t\r\n") == std::string_view::npos) throw Error(ErrNotFound);
  const fs::path base = fs::absolute(fs::path(folder)).lexically_normal();
  // An absolute stored path replaces base in the join, so the full paths writeUpload returns work
  // here too. Cleaning resolves "..", so "../x" ends up outside and is refused.
  const fs::path wanted = fs::absolute(base / fs::path(storedPath)).lexically_normal();
  if (!inside(base, wanted)) throw Error(ErrNotFound);
  // The same once links are followed: a link planted in the folder must not lead out of it.
  std::error_code ec;
  // The folder may itself be reached through a link, so its real path is needed to compare with
  // the file's.
  const fs::path realBase = fs::canonical(base, ec);
  if (ec) throw Error(ErrNotFound);
  fs::path real = fs::canonical(wanted, ec);
  if (ec || !inside(realBase, real) || !fs::is_regular_file(real, ec)) throw Error(ErrNotFound);
  return real;
}

Opened openUpload(std::string_view folder, std::string_view storedPath) {
  // The resolved path is the one opened, measured and typed from here on, not the text that was
  // stored.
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
