/*
 * Converts between UTF-8 text and paths, and copies files so that a target name receives only
 * complete content. CopyTree and Put both send their bytes through CopyFile, which fills a
 * temporary neighbour and then renames it. Put adds a second round of renaming, because the
 * program it replaces is moved aside first. A failure that ends a copy is thrown as an error
 * naming the action and the path.
 */
#include "platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace sv::platform {

namespace {

Error fsError(const std::error_code& ec, std::string_view doing, const fs::path& p) {
  return errorf("{} {}: {}", doing, textOf(p), ec.message());
}

std::string joined(std::string base, std::string_view name) {
  return textOf(pathOf(base) / pathOf(name));
}

}  // namespace

// Reads the errno left by the last failure, so a caller sets errno to 0 before opening; otherwise
// an older, unrelated failure could be reported.
std::string whyNotOpened() {
  return errno ? std::generic_category().message(errno) : std::string("it cannot be opened");
}

fs::path pathOf(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string textOf(const fs::path& p) {
  auto u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

std::string ProgramFiles(const System& sys, std::string_view name) {
  auto base = sys.env("ProgramFiles");
  return joined(base.empty() ? std::string("C:\\Program Files") : base, name);
}

std::string ProgramData(const System& sys, std::string_view name) {
  auto base = sys.env("ProgramData");
  return joined(base.empty() ? std::string("C:\\ProgramData") : base, name);
}

bool SamePath(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  std::error_code ec;
  auto pa = fs::absolute(pathOf(a), ec);
  if (ec) return false;
  auto pb = fs::absolute(pathOf(b), ec);
  if (ec) return false;
  // Cleaning drops "." and "name/.." and doubled separators; a trailing separator is no difference.
  auto clean = [](const fs::path& p) {
    auto n = p.lexically_normal();
    // A trailing separator leaves an empty file name, so "/srv/app/" becomes "/srv/app" here. A
    // bare root has no relative part and stays as it is.
    if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
    return asciiLower(textOf(n));
  };
  return clean(pa) == clean(pb);
}

void CopyFile(const fs::path& source, const fs::path& target) {
  errno = 0;
  std::ifstream in(source, std::ios::binary);
  if (!in) throw errorf("opening {}: {}", textOf(source), whyNotOpened());
  auto part = target;
  // Appending to the name, not adding a path element, keeps the temporary file in the target's
  // folder: "a.db" is written as "a.db.copying".
  part += ".copying";
  {
    errno = 0;
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) throw errorf("creating {}: {}", textOf(part), whyNotOpened());
    std::vector<char> buf(1 << 16);
    while (in) {
      in.read(buf.data(), std::streamsize(buf.size()));
      // The last, short read sets the stream's fail state yet still delivers bytes, so gcount
      // decides what is written. An empty source writes nothing and gives an empty target.
      if (in.gcount() > 0 && !out.write(buf.data(), in.gcount())) break;
    }
    // Reaching the end of the file also sets the fail bit; only bad() tells a real read error from
    // a normal end.
    bool readFailed = in.bad();
    // Closing flushes the remaining bytes, so a full disk may show only now; the check of the
    // stream has to follow it.
    out.close();
    if (readFailed || !out) {
      std::error_code ignored;
      fs::remove(part, ignored);
      throw errorf("copying {} to {}: {}", textOf(source), textOf(target),
                   readFailed ? "the file could not be read" : "the copy could not be written");
    }
  }
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    throw fsError(ec, "replacing", target);
  }
}

void CopyTree(const fs::path& source, const fs::path& target, std::string_view last) {
  std::error_code ec;
  // Folders before what they hold, names in lexical order, as a walk of the tree gives them.
  std::vector<fs::path> entries;
  // The whole tree is listed before the target is created, so an unreadable folder ends the copy
  // with the target untouched.
  fs::recursive_directory_iterator it(source, ec), end;
  if (ec) throw fsError(ec, "reading", source);
  for (; it != end; it.increment(ec)) {
    if (ec) throw fsError(ec, "reading", source);
    entries.push_back(it->path().lexically_relative(source));
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before its
  // own check can run.
  if (ec) throw fsError(ec, "reading", source);
  std::sort(entries.begin(), entries.end());
  fs::create_directories(target, ec);
  if (ec) throw fsError(ec, "creating", target);
  std::optional<fs::path> held;
  for (auto& rel : entries) {
    auto from = source / rel;
    auto to = target / rel;
    if (fs::is_directory(from, ec)) {
      fs::create_directories(to, ec);
      if (ec) throw fsError(ec, "creating", to);
      continue;
    }
    // The comparison uses the path relative to the source, so a file of the same name in a
    // subfolder is copied in its normal turn.
    if (!last.empty() && rel == pathOf(last)) {
      held = rel;
      continue;
    }
    CopyFile(from, to);
  }
  if (held) CopyFile(source / *held, target / *held);
}

void Put(const System& sys, const std::string& target) {
  auto self = sys.executable();
  if (SamePath(self, target)) return;
  auto to = pathOf(target);
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) throw fsError(ec, "creating", to.parent_path());
  auto fresh = to;
  fresh += ".new";
  try {
    CopyFile(pathOf(self), fresh);
  } catch (const std::exception& e) {
    throw wrap(e, "copying the program");
  }
  // Windows lets the file of a running program be renamed but not overwritten, hence the move
  // aside.
  auto old = to;
  old += ".old";
  fs::remove(old, ec);
  fs::rename(to, old, ec);  // there may be no earlier program
  // Each call sets the error code anew, so only the outcome of this last rename decides whether
  // Put fails.
  fs::rename(fresh, to, ec);
  if (ec) throw wrap(fsError(ec, "renaming", fresh), "putting the program in place");
}

}  // namespace sv::platform
