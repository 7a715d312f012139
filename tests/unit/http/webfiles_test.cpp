/*
 * Drives SPAHandler over a file tree, without a socket, and checks the status, headers and body it
 * answers with. The TEST_P cases run once on a tree built into the program and once on a folder
 * tree, both filled from the same Files table, so the two must agree. The call helper turns a
 * target, headers, method and nonce into a Request and copies the Response into an Answer that can
 * be compared. Further tests write to a scratch folder to check changed files, links and a missing
 * index page, or look into the client that web::Assets returns.
 */
#include "http/webfiles.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "config/config.hpp"
#include "core/error.hpp"

namespace sv::http {
namespace {

namespace fs = std::filesystem;

// A small client build: bare and other script tags in the page, one file per cache rule, and
// a file of known bytes for ranges.
constexpr std::string_view PageText =
    "<!doctype html>\n<title>t</title>\n<script>start()</script>\n"
    "<script type=\"module\" src=\"/_app/immutable/entry/start.abc123.js\"></script>\n"
    "<SCRIPT>upper()</SCRIPT>\n<p>&lt;script&gt; and <script</p>\n<script>second()</script>\n";

// Spells out PageText as it must look with a nonce. Just the two exact lower-case "<script>" tags
// change; the module tag with a src, the upper-case tag, the escaped text and the unclosed
// "<script" stay as they are, so a replacement that is too eager fails the comparison.
std::string pageWith(std::string_view nonce) {
  auto tag = "<script nonce=\"" + std::string(nonce) + "\">";
  return "<!doctype html>\n<title>t</title>\n" + tag +
         "start()</script>\n"
         "<script type=\"module\" src=\"/_app/immutable/entry/start.abc123.js\"></script>\n"
         "<SCRIPT>upper()</SCRIPT>\n<p>&lt;script&gt; and <script</p>\n" +
         tag + "second()</script>\n";
}

constexpr std::int64_t Modified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// The same second as Modified in the HTTP date form. The two must change together, and so must the
// dates one second before and after it in the range and conditional cases.
constexpr std::string_view ModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr std::string_view Secret = "outside the web folder";

struct FixtureFile {
  std::string_view path, data;
};
// An entry's position decides its tag in the embedded tree. The font gives its length of 9 because
// it holds zero bytes; without it the view would end after "wOF2". In robots.txt each of the 20
// bytes tells its own offset: '5' is at 5 and 'a' at 10, so a range's result can be read off
// directly.
constexpr FixtureFile Files[] = {
    {"index.html", PageText},
    {"service-worker.js", "self.addEventListener('install', () => self.skipWaiting());\n"},
    {"favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
    {"_app/version.json", "{\"version\":\"7\"}\n"},
    {"_app/immutable/entry/start.abc123.js", "console.log('start');\n"},
    {"fonts/NotoSans-Regular.woff2", std::string_view("wOF2\0\1\0\0\xff", 9)},
    {"robots.txt", "0123456789abcdefghij"},
};

// The three statics build on each other in this order: files takes its tags from tags, and
// pointers holds addresses of elements in files. Being static they outlive any tree made here, and
// files is complete before its addresses are taken, so no later growth can move the elements.
std::shared_ptr<const FileTree> embeddedFixture() {
  static const auto tags = [] {
    std::vector<std::string> out;
    // The quotes belong to an entity tag's syntax, so index.html, the first entry, gets "built-0"
    // with the quotes included.
    for (std::size_t i = 0; i < std::size(Files); ++i) out.push_back("\"built-" + std::to_string(i) + "\"");
    return out;
  }();
  static const auto files = [] {
    std::vector<EmbeddedFile> out;
    for (std::size_t i = 0; i < std::size(Files); ++i) out.push_back({Files[i].path, Files[i].data, Modified, tags[i]});
    return out;
  }();
  static const auto pointers = [] {
    std::vector<const EmbeddedFile*> out;
    for (auto& f : files) out.push_back(&f);
    return out;
  }();
  return std::make_shared<EmbeddedTree>(pointers);
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed when the
// statement ends, and a setModified that follows is not undone by a late write.
void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

void setModified(const fs::path& p, std::int64_t seconds) {
  // The file clock may count from another epoch than the system clock, so the Unix seconds are
  // converted rather than used as they are.
  fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

// A scratch folder: the web folder "root" inside it, and a secret file beside the root.
struct Scratch {
  fs::path dir;
  Scratch() {
    // mkdtemp writes the unique name over the six X characters in place, so it needs a modifiable
    // string of our own.
    std::string tmpl = (fs::temp_directory_path() / "sv-webfiles-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    // Lies one level above the web root, so a single ".." that got through would reach it.
    writeFile(dir / "secret.txt", Secret);
    fs::create_directories(dir / "root");
  }
  // remove_all deletes symbolic links themselves and does not follow them, so a link back to this
  // folder does no harm here.
  ~Scratch() { fs::remove_all(dir); }
  fs::path root() const { return dir / "root"; }
  // The date is set after the write because writing would set it to the current time. With a fixed
  // date both trees can be held to the same Last-Modified text.
  void fill() const {
    for (auto& f : Files) {
      writeFile(root() / f.path, f.data);
      setModified(root() / f.path, Modified);
    }
  }
};

struct Answer {
  int status;
  std::map<std::string, std::string> headers;
  std::string body;
  // Matches the name's exact spelling. An absent header gives nullopt, which keeps it apart from
  // one that is present and empty.
  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

Answer call(const SPAHandler& spa, std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {},
            std::string_view method = "GET", std::string_view nonce = "n0nce") {
  Request req;
  req.method = method;
  req.target = target;
  // A fatal ASSERT needs a function returning void, so a target that fails to parse is recorded as
  // a failure and the call goes on.
  EXPECT_TRUE(req.parseTarget()) << target;
  for (auto& [k, v] : headers) req.headers.add(k, v);
  req.ctx = Ctx().withRequest("req-1", std::string(nonce));
  Response res;
  // The handler is called directly, so the body it sets for HEAD is still visible to the tests.
  spa.ServeHTTP(req, res);
  Answer a{res.status(), {}, std::string(res.body())};
  // If a header name occurs more than once, the last value stays.
  for (auto& f : res.headers) a.headers[f.name] = f.value;
  return a;
}

enum class Kind { Embedded, Folder };
// GoogleTest finds this by argument lookup and uses it to print the parameter in failure messages.
void PrintTo(Kind k, std::ostream* os) { *os << (k == Kind::Embedded ? "built-in tree" : "folder tree"); }

class WebFiles : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::Folder) {
      scratch.fill();
      tree = std::make_shared<FolderTree>(scratch.root().string());
    } else {
      tree = embeddedFixture();
    }
  }
  // Declared before tree and therefore destroyed after it, so the folder is still there for as
  // long as the fixture holds the tree.
  Scratch scratch;
  std::shared_ptr<const FileTree> tree;
  SPAHandler spa() const { return SPAHandler(tree); }
};

constexpr auto Immutable = "public, max-age=31536000, immutable";
constexpr auto Week = "public, max-age=604800";
constexpr auto Html = "text/html; charset=utf-8";
constexpr auto Js = "text/javascript; charset=utf-8";

// Covers the choice between API answer, file, folder and page. "//api//patients/../x" is cleaned
// to "/api/x" and gets the JSON 404, while "/apix/1" merely begins with the same letters and gets
// the page. A climbing target such as "/../secret.txt" becomes "/secret.txt", which the tree does
// not have, so it too ends at the index page.
TEST_P(WebFiles, AnswersEachPathByTheRuleOfItsPlace) {
  struct Case {
    std::string_view method, target;
    int status;
    // Empty means the answer must carry no Cache-Control at all, not that the header goes
    // unchecked.
    std::optional<std::string_view> cache;
    std::string_view type;
    std::optional<std::string_view> body;  // the index page with the nonce when not given
  } cases[] = {
      {"GET", "/api", 404, {}, "application/json; charset=utf-8", "{\"error\":\"There is no such address.\"}\n"},
      {"GET", "/api/x", 404, {}, "application/json; charset=utf-8", "{\"error\":\"There is no such address.\"}\n"},
      {"POST", "/api/", 404, {}, "application/json; charset=utf-8", "{\"error\":\"There is no such address.\"}\n"},
      {"GET", "//api//patients/../x", 404, {}, "application/json; charset=utf-8", "{\"error\":\"There is no such address.\"}\n"},
      {"GET", "/", 200, "no-cache", Html, {}},
      {"GET", "/index.html", 200, "no-cache", Html, {}},
      {"GET", "/patients/12", 200, "no-cache", Html, {}},
      {"POST", "/patients/12/", 200, "no-cache", Html, {}},
      {"GET", "/apix/1", 200, "no-cache", Html, {}},
      {"GET", "/iclock/unknown", 200, "no-cache", Html, {}},
      {"GET", "/_app/immutable/entry/start.abc123.js", 200, Immutable, Js, "console.log('start');\n"},
      {"GET", "/fonts/NotoSans-Regular.woff2", 200, Week, "font/woff2", std::string_view("wOF2\0\1\0\0\xff", 9)},
      {"GET", "/_app/version.json", 200, {}, "application/json", "{\"version\":\"7\"}\n"},
      {"GET", "/service-worker.js", 200, {}, Js, {}},
      {"GET", "/favicon.svg", 200, {}, "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"GET", "/robots.txt", 200, {}, "text/plain; charset=utf-8", "0123456789abcdefghij"},
      // A file that is not there, even under a file's folder or with an extension, is a page
      // address of the client.
      {"GET", "/_app/immutable/entry/gone.123.js", 200, "no-cache", Html, {}},
      {"GET", "/missing.css", 200, "no-cache", Html, {}},
      // Folders are never listed, and a refusal carries no year-long cache rule.
      {"GET", "/fonts", 404, {}, "text/plain; charset=utf-8", {}},
      {"GET", "/_app/immutable/entry/", 404, {}, "text/plain; charset=utf-8", {}},
      // Climbing out is cleaned away before the lookup; nothing outside the root is reached.
      {"GET", "/../secret.txt", 200, "no-cache", Html, {}},
      {"GET", "/%2e%2e/%2E%2E/secret.txt", 200, "no-cache", Html, {}},
      {"GET", "/fonts/..%2f..%2fsecret.txt", 200, "no-cache", Html, {}},
      {"GET", "/..%5c..%5csecret.txt", 200, "no-cache", Html, {}},
      {"GET", "/_app/../favicon.svg", 200, {}, "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      // HEAD answers as GET does; the server drops the body and keeps its length.
      {"HEAD", "/", 200, "no-cache", Html, {}},
      {"HEAD", "/_app/immutable/entry/start.abc123.js", 200, Immutable, Js, "console.log('start');\n"},
  };
  auto handler = spa();
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    auto a = call(handler, c.target, {}, c.method);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("Cache-Control"), c.cache ? std::optional<std::string>(*c.cache) : std::nullopt);
    EXPECT_EQ(a.header("Content-Type").value_or(""), c.type);
    // A case without a body falls back to the index page just when its type is HTML. For the
    // folder refusals and the service worker the text is not compared beyond the search for the
    // secret below.
    if (c.body) {
      EXPECT_EQ(a.body, *c.body);
    } else if (c.type == Html) {
      EXPECT_EQ(a.body, pageWith("n0nce"));
    }
    EXPECT_EQ(a.body.find(Secret), std::string::npos);
  }
}

TEST_P(WebFiles, PutsEachRequestsNonceIntoEveryBareScriptTagOnly) {
  // One handler serves both requests, so a page kept with the first nonce in it would show up in
  // the second answer.
  auto handler = spa();
  auto first = call(handler, "/patients/12", {}, "GET", "AAAA1111");
  auto second = call(handler, "/patients/12", {}, "GET", "BBBB2222");
  EXPECT_EQ(first.body, pageWith("AAAA1111"));
  EXPECT_EQ(second.body, pageWith("BBBB2222"));
  // Without a nonce the page goes out as it was built.
  EXPECT_EQ(call(handler, "/", {}, "GET", "").body, PageText);
}

TEST_P(WebFiles, ServesByteRanges) {
  auto handler = spa();
  // Taken from a live answer because the tag's text depends on which tree serves the file.
  auto etag = call(handler, "/robots.txt").header("ETag").value();
  // Offsets are inclusive and the file has 20 bytes: "bytes=-4" starts at 20 - 4 = 16 and ends at
  // 19, "bytes=-50" is cut to the whole file yet stays a 206, and "bytes=20-" starts just past the
  // last byte and gets 416. An end too large for any integer type is cut to 19 and not taken as
  // malformed.
  struct Case {
    std::string range;
    std::optional<std::string> ifRange;
    int status;
    std::string body;
    std::optional<std::string> contentRange;
  } cases[] = {
      {"bytes=5-9", {}, 206, "56789", "bytes 5-9/20"},
      {"bytes=-4", {}, 206, "ghij", "bytes 16-19/20"},
      {"bytes=15-", {}, 206, "fghij", "bytes 15-19/20"},
      {"bytes=10-99999999999999999999999", {}, 206, "abcdefghij", "bytes 10-19/20"},
      {"bytes=-50", {}, 206, "0123456789abcdefghij", "bytes 0-19/20"},
      {"bytes=20-", {}, 416, "", "bytes */20"},
      {"bytes=-0", {}, 416, "", "bytes */20"},
      {"bytes=25-30, 40-", {}, 416, "", "bytes */20"},
      // What is not one satisfiable range gets the whole file.
      {"bytes=0-1,5-6", {}, 200, "0123456789abcdefghij", {}},
      {"bytes=9-5", {}, 200, "0123456789abcdefghij", {}},
      {"items=0-1", {}, 200, "0123456789abcdefghij", {}},
      {"bytes=a-b", {}, 200, "0123456789abcdefghij", {}},
      // If-Range: the part only of the same file.
      {"bytes=0-3", etag, 206, "0123", "bytes 0-3/20"},
      {"bytes=0-3", std::string(ModifiedText), 206, "0123", "bytes 0-3/20"},
      {"bytes=0-3", "\"another\"", 200, "0123456789abcdefghij", {}},
      {"bytes=0-3", "Sun, 06 Nov 1994 08:49:38 GMT", 200, "0123456789abcdefghij", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.range + " " + c.ifRange.value_or(""));
    std::vector<std::pair<std::string, std::string>> h{{"Range", c.range}};
    if (c.ifRange) h.emplace_back("If-Range", *c.ifRange);
    auto a = call(handler, "/robots.txt", h);
    EXPECT_EQ(a.status, c.status);
    if (c.status != 416) {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(a.header("Content-Range"), c.contentRange);
  }
  // A refused range of an immutable file does not carry its year-long cache rule.
  auto refused = call(handler, "/_app/immutable/entry/start.abc123.js", {{"Range", "bytes=900-"}});
  // The script has 22 bytes, so a range from 900 cannot be satisfied.
  EXPECT_EQ(refused.status, 416);
  EXPECT_EQ(refused.header("Cache-Control"), std::nullopt);
}

TEST_P(WebFiles, AnswersConditionalRequests) {
  auto handler = spa();
  const std::string path = "/_app/immutable/entry/start.abc123.js";
  auto full = call(handler, path);
  auto etag = full.header("ETag").value();
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(full.header("Last-Modified"), std::string(ModifiedText));
  // Shows the difference between the two tag comparisons: a "W/" prefix still matches for
  // If-None-Match, which compares weakly, but fails If-Match, which compares strongly. A matching
  // If-None-Match means 304 for GET and HEAD but 412 for POST. Dates compare by whole seconds in
  // three accepted spellings, and an unreadable date such as "yesterday" is ignored.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view method;
    int status;
  } cases[] = {
      {{{"If-None-Match", etag}}, "GET", 304},
      {{{"If-None-Match", "W/" + etag}}, "GET", 304},
      {{{"If-None-Match", "\"a\", " + etag}}, "HEAD", 304},
      {{{"If-None-Match", "*"}}, "GET", 304},
      {{{"If-None-Match", "\"other\""}}, "GET", 200},
      {{{"If-Modified-Since", std::string(ModifiedText)}}, "GET", 304},
      {{{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, "GET", 304},
      {{{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, "GET", 304},
      {{{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, "GET", 200},
      {{{"If-Modified-Since", "yesterday"}}, "GET", 200},
      // A validator that does not match outweighs a date that does.
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", std::string(ModifiedText)}}, "GET", 200},
      {{{"If-Match", etag}}, "GET", 200},
      {{{"If-Match", "\"other\""}}, "GET", 412},
      {{{"If-Match", "W/" + etag}}, "GET", 412},
      {{{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, "GET", 412},
      {{{"If-Unmodified-Since", std::string(ModifiedText)}}, "GET", 200},
      {{{"If-None-Match", etag}}, "POST", 412},
  };
  for (auto& c : cases) {
    // Names the first header alone, which is enough to tell the cases apart.
    SCOPED_TRACE(c.headers.front().first + ": " + c.headers.front().second + " " + std::string(c.method));
    auto a = call(handler, path, c.headers, c.method);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 304) {
      // A 304 confirms the copy the browser has: same validator and cache rule.
      EXPECT_EQ(a.header("ETag"), etag);
      EXPECT_EQ(a.header("Cache-Control"), std::string(Immutable));
    }
    if (c.status == 200) {
      EXPECT_EQ(a.body, full.body);
    }
  }
}

// Runs each WebFiles test once per kind. The lambda supplies plain names because GoogleTest takes
// only letters, digits and underscores in them, which the PrintTo texts do not keep to.
INSTANTIATE_TEST_SUITE_P(Trees, WebFiles, ::testing::Values(Kind::Embedded, Kind::Folder),
                         [](auto& info) { return info.param == Kind::Embedded ? "BuiltIn" : "Folder"; });

TEST(FolderTree, ServesAChangedFileAtOnce) {
  Scratch s;
  s.fill();
  // Built before the files change, so the later answers show that neither the tree nor the handler
  // holds on to old content.
  SPAHandler spa(std::make_shared<FolderTree>(s.root().string()));
  auto before = call(spa, "/_app/version.json");
  writeFile(s.root() / "_app/version.json", "{\"version\":\"8\"}\n");
  // The new text is as long as the old one, so size cannot tell them apart; the date is moved a
  // minute on to make the difference certain.
  setModified(s.root() / "_app/version.json", Modified + 60);
  writeFile(s.root() / "index.html", "<p>new</p><script>go()</script>");
  auto after = call(spa, "/_app/version.json");
  EXPECT_EQ(after.body, "{\"version\":\"8\"}\n");
  EXPECT_NE(after.header("ETag"), before.header("ETag"));
  // The old tag no longer matches, so the client gets the new file and not a 304.
  EXPECT_EQ(call(spa, "/_app/version.json", {{"If-None-Match", before.header("ETag").value()}}).status, 200);
  EXPECT_EQ(call(spa, "/x", {}, "GET", "N").body, "<p>new</p><script nonce=\"N\">go()</script>");
}

TEST(FolderTree, RefusesLinksThatLeadOutOfTheFolder) {
  Scratch s;
  s.fill();
  // Three kinds of link: a file link leading out, a folder link leading out through which the
  // secret would be "up/secret.txt", and a link whose target lies within the root.
  fs::create_symlink(s.dir / "secret.txt", s.root() / "leak.txt");
  fs::create_directory_symlink(s.dir, s.root() / "up");
  fs::create_symlink(s.root() / "favicon.svg", s.root() / "icon.svg");
  FolderTree tree(s.root().string());
  EXPECT_EQ(tree.stat("leak.txt"), std::nullopt);
  EXPECT_EQ(tree.stat("up/secret.txt"), std::nullopt);
  // read must refuse by itself, without counting on the caller having asked stat first.
  EXPECT_THROW(tree.read("leak.txt", 0, 5), Error);
  SPAHandler spa(std::make_shared<FolderTree>(s.root().string()));
  // The last target is cleaned as text to "/up/secret.txt" before the lookup. A refused link looks
  // like a file that is not there, so the answer is the index page.
  for (auto target : {"/leak.txt", "/up/secret.txt", "/up/root/../secret.txt"}) {
    auto a = call(spa, target);
    EXPECT_EQ(a.body, pageWith("n0nce")) << target;
  }
  // A link that stays inside is an ordinary file of the tree.
  EXPECT_EQ(call(spa, "/icon.svg").body, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  // Trees also refuse paths nobody cleaned.
  EXPECT_EQ(tree.stat("../secret.txt"), std::nullopt);
  // Steps down one folder and up two, so a check of the first segment alone would miss it.
  EXPECT_EQ(tree.stat("fonts/../../secret.txt"), std::nullopt);
}

TEST(FolderTree, WithoutAnIndexPageAnswers503ForPagesAndKeepsTheAPIAnswer) {
  Scratch s;  // the root exists and is empty
  // An empty root and one that does not exist must give the same answers, and building the tree
  // must not fail for either.
  for (auto root : {s.root(), s.dir / "not-there"}) {
    SPAHandler spa(std::make_shared<FolderTree>(root.string()));
    auto page = call(spa, "/patients/12");
    EXPECT_EQ(page.status, 503);
    EXPECT_EQ(page.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(page.body, "The Sorvantile interface is not built. Run ./scripts/build.sh");
    // API addresses are decided before the index page is needed, so they keep their 404 and do not
    // turn into 503.
    EXPECT_EQ(call(spa, "/api/x").status, 404);
  }
}

TEST(WebFilesChoice, UsesTheFolderOnlyWhenWebDirIsSet) {
  Scratch s;
  writeFile(s.root() / "index.html", "<p>from the folder</p>");
  auto builtin = embeddedFixture();
  config::Config cfg;
  // The empty nonce leaves the page unchanged, so its text tells directly which tree was chosen.
  EXPECT_EQ(call(SPAHandler(webFiles(cfg, builtin)), "/", {}, "GET", "").body, PageText);
  cfg.WebDir = s.root().string();
  EXPECT_EQ(call(SPAHandler(webFiles(cfg, builtin)), "/", {}, "GET", "").body, "<p>from the folder</p>");
}

// ---- the stand-in client built into this program ----

std::string sha256Prefix(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Takes the first 16 of the digest's 32 bytes, high half first, which gives 32 lower-case
  // digits: the byte 0xAB becomes "ab".
  for (unsigned i = 0; i < 16; ++i) out += {hex[md[i] >> 4], hex[md[i] & 15]};
  return out;
}

// Gives an empty string for a path the tree does not have. It works just for trees whose read
// answers with a view of bytes in memory; std::get throws if the result holds another alternative.
std::string readAll(const FileTree& tree, std::string_view path) {
  auto info = tree.stat(path);
  if (!info) return {};
  auto bytes = tree.read(path, 0, info->size);
  return std::string(std::get<std::string_view>(bytes));
}

TEST(BuiltInClient, HasTheLayoutTheServerReliesOn) {
  auto tree = web::Assets();
  ASSERT_NE(tree, nullptr);
  std::vector<std::string> paths{"index.html", "service-worker.js", "favicon.svg", "_app/version.json", "fonts/OFL.txt"};
  // Six faces in two weights add 12 fonts to the five paths above, 17 in total.
  for (auto face : {"NotoSans", "NotoSansDevanagari", "NotoSansKannada", "NotoSansMalayalam", "NotoSansTamil", "NotoSansTelugu"})
    for (auto weight : {"Regular", "Bold"}) paths.push_back(fmt::format("fonts/{}-{}.woff2", face, weight));
  for (auto& p : paths) {
    SCOPED_TRACE(p);
    auto info = tree->stat(p);
    // Must be fatal, since the lines below dereference info.
    ASSERT_TRUE(info && !info->folder);
    auto data = readAll(*tree, p);
    EXPECT_EQ(data.size(), info->size);
    EXPECT_GT(info->modified, 0);
    // The tag is made from the bytes at build time; a fault in how they were built in shows.
    EXPECT_EQ(info->etag, "\"" + sha256Prefix(data) + "\"");
    if (p.ends_with(".woff2")) {
      // These four bytes are the signature that opens a WOFF2 file.
      EXPECT_EQ(data.substr(0, 4), "wOF2");
    }
  }
  EXPECT_NE(readAll(*tree, "fonts/OFL.txt").find("SIL Open Font License"), std::string::npos);
}

TEST(BuiltInClient, ItsPageRunsUnderThePolicyAndItsStyleSheetIsImmutable) {
  auto tree = web::Assets();
  SPAHandler spa(tree);
  auto page = call(spa, "/", {}, "GET", "Zm9vYmFy");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("the web client is not installed in this build"), std::string::npos);
  // Every script of the page is inline and so must carry the nonce.
  std::size_t scripts = 0;
  // Counts the openings of script tags with or without attributes; the second loop counts those
  // that carry this request's nonce directly after the name.
  for (auto at = page.body.find("<script"); at != std::string::npos; at = page.body.find("<script", at + 1)) ++scripts;
  std::size_t nonced = 0;
  for (auto at = page.body.find("<script nonce=\"Zm9vYmFy\">"); at != std::string::npos;
       at = page.body.find("<script nonce=\"Zm9vYmFy\">", at + 1))
    ++nonced;
  // Without this a page with no scripts would pass the comparison below as 0 == 0.
  EXPECT_GT(scripts, 0u);
  EXPECT_EQ(nonced, scripts);
  // The style sheet it links is an immutable file whose name carries its content's hash.
  auto href = page.body.find("href=\"/_app/immutable/");
  ASSERT_NE(href, std::string::npos);
  // The text href=" is 6 characters long, so start lands on the path's leading slash and end on
  // the closing quote.
  auto start = href + 6, end = page.body.find('"', start);
  auto sheet = page.body.substr(start, end - start);
  auto css = call(spa, sheet);
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.header("Cache-Control"), std::string(Immutable));
  // The first 8 hex digits of the served bytes' hash must occur in the file name. This is what
  // makes the year-long cache rule sound: changed content gets a new address.
  EXPECT_NE(sheet.find(sha256Prefix(css.body).substr(0, 8)), std::string::npos) << sheet;
}

}  // namespace
}  // namespace sv::http
