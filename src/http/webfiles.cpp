/*
 * Answers requests for the web client's static files. SPAHandler cleans the request path, then
 * refuses it as an API address, sends the index page, or asks the tree to describe the file and
 * passes that description to FileServer. FileServer settles the conditional headers first, then
 * the range, then reads the bytes, and only then writes a success status. Two trees sit behind one
 * interface: one borrows bytes held by the program, the other resolves and reads a disk folder at
 * each call, so there a file may change between its description and its reading.
 */
#include "http/webfiles.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "config/config.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "http/respond.hpp"

namespace sv::http {

namespace fs = std::filesystem;

namespace {

// Matched exactly: a script tag with an attribute or in capitals is not bare and gets no nonce.
constexpr std::string_view BareScript = "<script>";
constexpr std::string_view NotBuilt = "The Sorvantile interface is not built. Run ./scripts/build.sh";

// Lexical cleaning of a rooted path: repeated slashes collapse, "." goes, ".." removes the
// segment before it and can never climb above the root; the result has no leading or trailing
// slash ("" for the root).
std::string cleanPath(std::string_view p) {
  // The segments are views into `p`, joined only at the end. "/a//b/../c/" keeps a, skips the
  // empty segment, adds b, drops it at "..", adds c, and gives "a/c".
  std::vector<std::string_view> segs;
  for (std::size_t i = 0; i <= p.size();) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto seg = p.substr(i, j - i);
    // With no segment left to drop, ".." is simply ignored, so "/../x" becomes "x".
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) {
    if (!out.empty()) out.push_back('/');
    out.append(s);
  }
  return out;
}

// Trees refuse anything but plain relative paths themselves, so that no caller can reach past
// the root by handing over an uncleaned path (and no backslash can act as a separator where
// the platform takes it as one).
bool plainTreePath(std::string_view p) {
  // Where cleanPath repairs a path, this only accepts or refuses it.
  if (p.empty()) return false;
  // The bound is `<=` so that the empty segment after a final slash is seen too: "a/" is refused.
  for (std::size_t i = 0; i <= p.size();) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto seg = p.substr(i, j - i);
    // The length 2 is given because the set holds a NUL, at which a plain C string would end.
    if (seg.empty() || seg == "." || seg == ".." || seg.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos)
      return false;
    i = j + 1;
  }
  return true;
}

// Judges by the last extension of the last segment: "app.min.js" counts as ".js", while
// "v1.2/readme" has no extension, since the dot belongs to the folder, and falls back to the
// general binary type.
std::string_view contentType(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = name.substr(dot);
    for (auto& t : types)
      if (equalFold(t.ext, ext)) return t.type;
  }
  return "application/octet-stream";
}

// ---- HTTP dates ----

constexpr std::string_view Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Takes digits alone, no sign or space. The sum is not checked for overflow, so keep the input
// short: the date parser passes at most four characters.
std::optional<int> digits(std::string_view s) {
  int v = 0;
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Seconds since the epoch of an HTTP date in any of its three forms (recipients must read all
// three): "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" and
// "Sun Nov  6 08:49:37 1994".
std::optional<std::int64_t> parseHTTPDate(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // Each form only cuts out these four pieces; the checks on their values are shared below. The
  // name of the weekday is never compared with the date.
  std::string_view dd, mon, yy, time;
  auto comma = s.find(',');
  // The form without a comma is the one that starts "Sun Nov" and has a fixed width of 24
  // characters.
  if (comma == std::string_view::npos) {
    if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') return std::nullopt;
    mon = s.substr(4, 3);
    // A day below ten is padded with a space in this form, so " 6" must be read as "6".
    dd = s[8] == ' ' ? s.substr(9, 1) : s.substr(8, 2);
    time = s.substr(11, 8);
    yy = s.substr(20, 4);
  } else {
    auto r = s.substr(comma + 1);
    // Counted from just after the comma, " 06 Nov 1994 08:49:37 GMT" is 25 characters and "
    // 06-Nov-94 08:49:37 GMT" is 23. The size is tested first, which keeps the indexing within
    // bounds.
    if (r.size() == 25 && r[0] == ' ' && r[3] == ' ' && r[7] == ' ' && r[12] == ' ' && r[21] == ' ' && r.substr(22) == "GMT") {
      dd = r.substr(1, 2), mon = r.substr(4, 3), yy = r.substr(8, 4), time = r.substr(13, 8);
    } else if (r.size() == 23 && r[0] == ' ' && r[3] == '-' && r[7] == '-' && r[10] == ' ' && r[19] == ' ' &&
               r.substr(20) == "GMT") {
      dd = r.substr(1, 2), mon = r.substr(4, 3), yy = r.substr(8, 2), time = r.substr(11, 8);
    } else {
      return std::nullopt;
    }
  }
  // Both branches cut `time` to eight characters, so these positions exist.
  if (time[2] != ':' || time[5] != ':') return std::nullopt;
  auto d = digits(dd), y = digits(yy), h = digits(time.substr(0, 2)), mi = digits(time.substr(3, 2)),
       se = digits(time.substr(6, 2));
  // A name that is not in the table gives the distance to its end, 12, which the next check
  // refuses.
  auto m = std::find(std::begin(Months), std::end(Months), mon) - std::begin(Months);
  // Second 60 is let through for leap seconds and counted as 59 in the result.
  if (!d || !y || !h || !mi || !se || m == 12 || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  int year = *y;
  // Two-digit years turn at 70: 94 is 1994, 70 is 1970 and 69 is 2069.
  if (yy.size() == 2) year += year < 70 ? 2000 : 1900;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), month(unsigned(m + 1)), day(unsigned(*d))};
  // Catches days the month does not have, such as 31 February or day 0.
  if (!ymd.ok()) return std::nullopt;
  // For the example date, 9075 days * 86400 + 8 * 3600 + 49 * 60 + 37 = 784111777.
  return sys_days(ymd).time_since_epoch().count() * 86400LL + *h * 3600 + *mi * 60 + std::min(*se, 59);
}

// ---- entity tags ----

// Calls `fn(tag, weak)` for each entity tag of a list ("*" comes as a tag of its own); false
// when the list is malformed.
template <typename F>
bool eachTag(std::string_view list, F&& fn) {
  std::size_t i = 0;
  // Separators are skipped loosely, so doubled or leading commas do no harm.
  auto skip = [&] {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == ',')) ++i;
  };
  for (skip(); i < list.size(); skip()) {
    if (list[i] == '*') {
      fn(std::string_view("*"), false);
      ++i;
      continue;
    }
    // The mark of a weak tag is stepped over and reported apart, so `fn` gets the same quoted text
    // for a weak tag as for a strong one.
    bool weak = list.substr(i, 2) == "W/";
    if (weak) i += 2;
    if (i >= list.size() || list[i] != '"') return false;
    auto close = list.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    // The quotes stay in the tag because FileInfo::etag is stored with them, and the two are
    // compared as they are.
    fn(list.substr(i, close - i + 1), weak);
    i = close + 1;
  }
  return true;
}

// If-Match uses the strong comparison, If-None-Match the weak one.
bool listMatches(const Headers& h, std::string_view name, std::string_view etag, bool strong) {
  // The header may come several times; one match in any of them is enough. A malformed list stops
  // the reading of that value, but a match found before the bad part still counts. A file without
  // an etag is matched only by "*".
  bool match = false;
  for (auto value : h.all(name))
    eachTag(value, [&](std::string_view tag, bool weak) {
      if (tag == "*" || (!etag.empty() && tag == etag && !(strong && weak))) match = true;
    });
  return match;
}

// Pass lets the file be sent, NotModified becomes a 304 and Failed a 412.
enum class Precondition { Pass, NotModified, Failed };

// A tag header outranks its date counterpart: If-Unmodified-Since is read only without If-Match,
// and If-Modified-Since only without If-None-Match. `safe` means GET or HEAD; for other methods a
// matching If-None-Match fails instead of giving 304. A date that cannot be parsed, or a file of
// unknown time, leaves the date condition without effect.
Precondition preconditions(const Request& req, const FileInfo& info, bool safe) {
  auto& h = req.headers;
  if (h.get("If-Match")) {
    if (!listMatches(h, "If-Match", info.etag, true)) return Precondition::Failed;
  } else if (auto ius = h.get("If-Unmodified-Since")) {
    auto at = parseHTTPDate(*ius);
    if (at && info.modified > 0 && info.modified > *at) return Precondition::Failed;
  }
  if (h.get("If-None-Match")) {
    if (listMatches(h, "If-None-Match", info.etag, false)) return safe ? Precondition::NotModified : Precondition::Failed;
  } else if (auto ims = h.get("If-Modified-Since"); ims && safe) {
    auto at = parseHTTPDate(*ims);
    // Equal times count as unmodified, since the client sends back the Last-Modified value it was
    // given.
    if (at && info.modified > 0 && info.modified <= *at) return Precondition::NotModified;
  }
  return Precondition::Pass;
}

// ---- ranges ----

struct Range {
  std::uint64_t offset = 0, length = 0;
};

// The default is Whole, so parseRange can give up with a plain `return {}` and the whole file is
// sent.
struct RangeAnswer {
  enum { Whole, Partial, Unsatisfiable } kind = Whole;
  Range range;
};

// A number too large for 64 bits becomes the largest value instead of an error: as a last byte it
// is later cut to the file's end, as a first byte it lies past it.
std::optional<std::uint64_t> rangeNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // Checked beforehand because from_chars would stop at the first other character and accept "12x"
  // as 12.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  return v;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One satisfiable range is served as 206; none as 416. A malformed header, an unknown unit or
// several satisfiable ranges get the whole file, which a server may always send instead.
RangeAnswer parseRange(std::string_view header, std::uint64_t size) {
  // With a size of 1000, "bytes=0-499" gives offset 0 and length 500, "bytes=-200" gives 800 and
  // 200, "bytes=990-2000" gives 990 and 10, and "bytes=1000-" is unsatisfiable.
  header = trimOWS(header);
  auto eq = header.find('=');
  if (eq == std::string_view::npos || !equalFold(trimOWS(header.substr(0, eq)), "bytes")) return {};
  auto set = header.substr(eq + 1);
  // Both counts are needed: no items at all is a malformed header, while items of which none can
  // be satisfied call for a 416.
  int satisfiable = 0, items = 0;
  Range found;
  for (std::size_t i = 0; i <= set.size();) {
    auto j = set.find(',', i);
    if (j == std::string_view::npos) j = set.size();
    auto item = trimOWS(set.substr(i, j - i));
    i = j + 1;
    if (item.empty()) continue;
    ++items;
    auto dash = item.find('-');
    if (dash == std::string_view::npos) return {};
    auto first = item.substr(0, dash), last = item.substr(dash + 1);
    // Without a first number, the last one counts bytes back from the end; more than the file
    // holds means all of it.
    if (first.empty()) {
      auto n = rangeNumber(last);
      if (!n) return {};
      // Well formed but empty, so it counts as an item and not as satisfiable.
      if (*n == 0 || size == 0) continue;
      auto len = std::min(*n, size);
      found = {size - len, len};
    } else {
      auto a = rangeNumber(first);
      auto b = last.empty() ? std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max()) : rangeNumber(last);
      if (!a || !b || *b < *a) return {};
      if (*a >= size) continue;
      // The last byte is cut to the file's end before 1 is added, so an open range, whose end is
      // the largest value, cannot overflow. `size` is at least 1 here because `*a` is below it.
      found = {*a, std::min(*b, size - 1) - *a + 1};
    }
    ++satisfiable;
  }
  if (items == 0) return {};
  if (satisfiable == 0) return {RangeAnswer::Unsatisfiable, {}};
  // Only satisfiable ranges count: of "0-9,5000-" on a 1000-byte file the first is still served
  // alone.
  if (satisfiable > 1) return {};
  return {RangeAnswer::Partial, found};
}

// If-Range: the range holds only while the file is still the one the client has part of.
bool ifRangeHolds(const Request& req, const FileInfo& info) {
  auto v = req.headers.get("If-Range");
  if (!v) return true;
  auto text = trimOWS(*v);
  // The text is compared with its prefix, so a weak tag never equals a strong etag.
  if (text.starts_with("\"") || text.starts_with("W/")) return !info.etag.empty() && text == info.etag;
  auto at = parseHTTPDate(text);
  // The time must be exactly equal here, not merely no older: joining parts of two different files
  // would corrupt the client's copy.
  return at && info.modified > 0 && *at == info.modified;
}

// An error answer of the file server: no validators or cache rule of the file it is not.
void fail(Response& res, int status, std::string_view message) {
  // The handler and `serve` set these before the outcome is known, so they have to be taken back
  // here.
  res.headers.remove("Cache-Control");
  res.headers.remove("ETag");
  res.headers.remove("Last-Modified");
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.writeHeader(status);
  res.setBody(std::string(message));
}

// ---- folder on disk ----

// The file a tree path names inside the folder, every link resolved; nothing when it is
// missing or lies outside the folder.
std::optional<fs::path> resolveInside(const std::string& root, std::string_view path) {
  if (!plainTreePath(path)) return std::nullopt;
  std::error_code ec;
  // The root is resolved as well, so that a root which is itself a link compares correctly with
  // the resolved file.
  auto base = fs::canonical(fs::path(root), ec);
  if (ec) return std::nullopt;
  auto full = fs::canonical(base / fs::path(std::string(path)), ec);
  if (ec) return std::nullopt;
  // Compares whole path components, not characters: with the root "/srv/web", "/srv/web2/a"
  // differs in its second component and is refused.
  auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  if (b != base.end()) return std::nullopt;
  return full;
}

// `path` serves only the messages, which so name the tree path and not the place on disk. A
// missing file gets the kind ErrNotFound, which FileServer turns into a 404; other failures do
// not.
std::string readFrom(const fs::path& file, std::uint64_t offset, std::uint64_t length, std::string_view path) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw Error(ErrNotFound, fmt::format("web file {}: not found", path));
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (!fs::exists(file, ec)) throw Error(ErrNotFound, fmt::format("web file {}: not found", path));
    throw errorf("web file {}: could not be opened", path);
  }
  std::string out(length, '\0');
  in.seekg(std::streamoff(offset));
  in.read(out.data(), std::streamsize(length));
  // Fewer bytes than asked for means the file shrank after its size was taken. Failing here keeps
  // a short body from being sent under the old size.
  if (std::uint64_t(in.gcount()) != length) throw errorf("web file {}: it changed while it was read", path);
  return out;
}

}  // namespace

// ---- IndexPage ----

std::shared_ptr<const IndexPage> IndexPage::lasting(std::string_view text) {
  // The constructor is private, so make_shared cannot be used here.
  std::shared_ptr<IndexPage> p(new IndexPage());
  p->text_ = text;
  p->lasting_ = true;
  p->scan();
  return p;
}

// The view is set only after the text has moved into the object, because it must point at the
// member's own storage.
std::shared_ptr<const IndexPage> IndexPage::owned(std::string text) {
  std::shared_ptr<IndexPage> p(new IndexPage());
  p->owned_ = std::move(text);
  p->text_ = p->owned_;
  p->scan();
  return p;
}

// Records the index of each tag's ">", in rising order, which withNonce relies on. In
// "<p><script>" the tag starts at 3 and the insert lies at 3 + 8 - 1 = 10.
void IndexPage::scan() {
  for (auto at = text_.find(BareScript); at != std::string_view::npos; at = text_.find(BareScript, at + BareScript.size()))
    inserts_.push_back(at + BareScript.size() - 1);
}

std::string IndexPage::withNonce(std::string_view nonce) const {
  std::string out;
  // The 9 is the length of ` nonce=""` without its value, so the reserved size is exact.
  out.reserve(text_.size() + inserts_.size() * (nonce.size() + 9));
  std::size_t from = 0;
  for (auto at : inserts_) {
    out.append(text_.substr(from, at - from));
    out.append(" nonce=\"");
    out.append(nonce);
    out.push_back('"');
    // The next piece starts with the ">" itself, which closes the tag after the attribute.
    from = at;
  }
  out.append(text_.substr(from));
  return out;
}

// ---- EmbeddedTree ----

EmbeddedTree::EmbeddedTree(std::span<const EmbeddedFile* const> files) : files_(files.begin(), files.end()) {
  // The order is needed by the binary search in find, including the call at the end of this
  // constructor.
  std::sort(files_.begin(), files_.end(), [](auto* a, auto* b) { return a->path < b->path; });
  // Folders are not listed as such, so each file's path yields its parents: "_app/immutable/x.js"
  // gives "_app" and "_app/immutable". Repeats are removed below.
  for (auto* f : files_)
    for (auto slash = f->path.find('/'); slash != std::string_view::npos; slash = f->path.find('/', slash + 1))
      folders_.emplace_back(f->path.substr(0, slash));
  std::sort(folders_.begin(), folders_.end());
  folders_.erase(std::unique(folders_.begin(), folders_.end()), folders_.end());
  if (auto* index = find("index.html")) index_ = IndexPage::lasting(index->data);
}

// lower_bound gives the first path not less than the one sought, which may be another file, hence
// the test for equality.
const EmbeddedFile* EmbeddedTree::find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path, [](auto* f, std::string_view p) { return f->path < p; });
  return it != files_.end() && (*it)->path == path ? *it : nullptr;
}

std::optional<FileInfo> EmbeddedTree::stat(std::string_view path) const {
  if (!plainTreePath(path)) return std::nullopt;
  if (auto* f = find(path)) return FileInfo{false, f->data.size(), f->modified, std::string(f->etag)};
  // The transparent comparison lets the strings be searched with a view, without building a string
  // first.
  if (std::binary_search(folders_.begin(), folders_.end(), path, std::less<>())) return FileInfo{true};
  return std::nullopt;
}

FileBytes EmbeddedTree::read(std::string_view path, std::uint64_t offset, std::uint64_t length) const {
  auto* f = plainTreePath(path) ? find(path) : nullptr;
  if (!f) throw Error(ErrNotFound, fmt::format("web file {}: not found", path));
  // Written with a subtraction, after the offset is checked, because offset + length could wrap
  // around.
  if (offset > f->data.size() || length > f->data.size() - offset)
    throw errorf("web file {}: bytes {}+{} lie past its end", path, offset, length);
  // Returned as a view, which tells the server that the bytes may be sent without a copy.
  return f->data.substr(offset, length);
}

std::shared_ptr<const IndexPage> EmbeddedTree::indexPage() const { return index_; }

// ---- FolderTree ----

FolderTree::FolderTree(std::string root) : root_(std::move(root)) {}

// A file that vanishes between these steps makes one of them fail, and is then reported as absent.
std::optional<FileInfo> FolderTree::stat(std::string_view path) const {
  auto file = resolveInside(root_, path);
  if (!file) return std::nullopt;
  std::error_code ec;
  auto st = fs::status(*file, ec);
  if (ec) return std::nullopt;
  if (fs::is_directory(st)) return FileInfo{true};
  // Devices, sockets and pipes are no part of a client build (and reading a pipe would block).
  if (!fs::is_regular_file(st)) return std::nullopt;
  auto size = fs::file_size(*file, ec);
  if (ec) return std::nullopt;
  auto written = fs::last_write_time(*file, ec);
  if (ec) return std::nullopt;
  auto since = std::chrono::file_clock::to_sys(written).time_since_epoch();
  // Last-Modified carries whole seconds, while the tag below keeps the finer time, so two writes
  // within one second can still be told apart.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since).count();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Time and size together change whenever a build replaces the file.
  return FileInfo{false, size, seconds, fmt::format("\"{:x}-{:x}\"", nanos, size)};
}

// Resolves the path again instead of relying on an earlier stat, as links and files may have
// changed since.
FileBytes FolderTree::read(std::string_view path, std::uint64_t offset, std::uint64_t length) const {
  auto file = resolveInside(root_, path);
  if (!file) throw Error(ErrNotFound, fmt::format("web file {}: not found", path));
  return readFrom(*file, offset, length, path);
}

std::shared_ptr<const IndexPage> FolderTree::indexPage() const {
  auto info = stat("index.html");
  if (!info || info->folder) return nullptr;
  try {
    // This tree's read yields its own string in each case, so the std::get cannot meet the other
    // alternative. If the file shrinks or vanishes after stat, the read throws and the page counts
    // as missing.
    return IndexPage::owned(std::get<std::string>(read("index.html", 0, info->size)));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// When WebDir is set, `assets` is not used at all, not even for files the folder lacks.
std::shared_ptr<const FileTree> webFiles(const config::Config& cfg, std::shared_ptr<const FileTree> assets) {
  if (!cfg.WebDir.empty()) return std::make_shared<const FolderTree>(cfg.WebDir);
  return assets;
}

// ---- FileServer ----

void FileServer::serve(const Request& req, Response& res, std::string_view path, const FileInfo& info) const {
  if (info.folder) return fail(res, 404, "Not found.");
  res.headers.set("Content-Type", contentType(path));
  res.headers.set("Accept-Ranges", "bytes");
  // Set before the conditions are judged, so that a 304 carries the validators too.
  if (!info.etag.empty()) res.headers.set("ETag", info.etag);
  if (info.modified > 0) res.headers.set("Last-Modified", HTTPDate(Time{std::chrono::seconds(info.modified)}));

  bool safe = req.method == "GET" || req.method == "HEAD";
  switch (preconditions(req, info, safe)) {
    case Precondition::Pass:
      break;
    case Precondition::NotModified:
      // A 304 has no body for the type to describe.
      res.headers.remove("Content-Type");
      res.writeHeader(304);
      return;
    case Precondition::Failed:
      return fail(res, 412, "The file has changed.");
  }

  Range range{0, info.size};
  bool partial = false;
  // Ranges are looked at only once the conditions have passed, and If-Range then decides between
  // the part and the whole file: when it does not hold, the client gets a 200 with everything.
  if (auto header = req.headers.get("Range"); header && safe && ifRangeHolds(req, info)) {
    auto answer = parseRange(*header, info.size);
    if (answer.kind == RangeAnswer::Unsatisfiable) {
      fail(res, 416, "The requested range is not in the file.");
      res.headers.set("Content-Range", fmt::format("bytes */{}", info.size));
      return;
    }
    if (answer.kind == RangeAnswer::Partial) range = answer.range, partial = true;
  }

  // The read comes before any success status is written, so a failure can still become a 404 or be
  // thrown on.
  FileBytes bytes;
  try {
    bytes = files_->read(path, range.offset, range.length);
  } catch (const std::exception& e) {
    // Vanished since the tree described it: a plain 404. Anything else is a fault for the
    // recovery layer to log and answer, without this file's cache rule or validators.
    if (is(e, ErrNotFound)) return fail(res, 404, "Not found.");
    res.headers.remove("Cache-Control");
    res.headers.remove("ETag");
    res.headers.remove("Last-Modified");
    throw;
  }
  if (partial) {
    // The end in this header is inclusive: offset 800 and length 200 of 1000 bytes give "bytes
    // 800-999/1000". A partial range has at least one byte, so the subtraction cannot wrap.
    res.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", range.offset, range.offset + range.length - 1, info.size));
    res.writeHeader(206);
  } else {
    res.writeHeader(200);
  }
  if (auto* lasting = std::get_if<std::string_view>(&bytes))
    res.setStaticBody(*lasting);
  else
    res.setBody(std::move(std::get<std::string>(bytes)));
}

// ---- SPAHandler ----

void SPAHandler::ServeHTTP(Request& req, Response& res) const {
  auto path = cleanPath(req.path);
  // Tested on the cleaned path, so "/x/../api/y" is caught as well, while "apis" is not taken for
  // the API.
  if (path == "api" || path.starts_with("api/")) return writeError(res, 404, "There is no such address.");
  // The index page is always the page with the nonce, even asked for by its file name: served
  // as a plain file its inline scripts would not run under the policy.
  if (path.empty() || path == "index.html") return serveIndex(req, res);
  auto info = files_->stat(path);
  // An unknown path gets the page, with status 200, not a 404. A folder does have a description,
  // so it goes on to the file server and is refused there.
  if (!info) return serveIndex(req, res);
  if (path.starts_with("_app/immutable/"))
    res.headers.set("Cache-Control", "public, max-age=31536000, immutable");
  else if (path.starts_with("fonts/"))
    res.headers.set("Cache-Control", "public, max-age=604800");
  // The cache rule has to be set before this call, which removes it again if the answer turns into
  // an error.
  server_.serve(req, res, path, *info);
}

void SPAHandler::serveIndex(Request& req, Response& res) const {
  auto page = files_->indexPage();
  if (!page) {
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.writeHeader(503);
    res.setStaticBody(NotBuilt);
    return;
  }
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  // The client must check back before using a stored copy again, since the page can change and may
  // carry a nonce made for one request.
  res.headers.set("Cache-Control", "no-cache");
  res.writeHeader(200);
  // The server leaves the body off a HEAD answer itself and keeps its length.
  const auto& nonce = req.ctx.nonce();
  // Without a nonce the page goes out unchanged. Only lasting text may be sent uncopied: an owned
  // page can be freed when `page` goes out of scope, so its text is copied into the response.
  if (!nonce.empty())
    res.setBody(page->withNonce(nonce));
  else if (page->isLasting())
    res.setStaticBody(page->text());
  else
    res.setBody(std::string(page->text()));
}

}  // namespace sv::http
