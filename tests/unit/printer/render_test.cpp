// The DevTools client and the render's own steps against a scripted browser connection: ids,
// events passed over, replies to the right call, the browser's refusals and its going away; the
// version check, the readiness wait, the port file, the output's tail and the browser's account.
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/ctx.hpp"
#include "printer/account.hpp"
#include "printer/devtools.hpp"
#include "printer/render.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace sv::printer {
namespace {

// Inside the namespace, so that it is Boost's JSON and not sv::json that the tests name.
namespace json = boost::json;

// A browser's end of the websocket: each message sent is handed to `answer`, which gives the
// messages the browser sends back (none to stay silent).
class ScriptedSocket final : public Socket {
 public:
  std::function<std::vector<std::string>(const json::object&)> answer;
  std::vector<json::object> sent;

  // Blocks until a message is queued or the socket is closed. Messages queued before the close are
  // still handed out first; only then does nullopt tell the reader that the connection has ended.
  std::optional<std::string> read() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !inbox_.empty() || closed_; });
    if (inbox_.empty()) return std::nullopt;
    auto m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }
  void write(const Ctx&, std::string_view text) override {
    auto msg = json::parse(text).as_object();
    std::lock_guard lock(mu_);
    sent.push_back(msg);
    // The answer function runs with the lock held and the mutex is not recursive, so it must not
    // call read, write or close on this socket. Its messages are queued before write returns, in
    // the order it gave them.
    for (auto& m : answer(msg)) inbox_.push_back(m);
    cv_.notify_all();
  }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  bool closed_ = false;
};

// The result is spliced in as it stands, so it must already be JSON text; the id is copied from
// the message so that the reply matches its call.
std::string replyTo(const json::object& msg, std::string_view result) {
  return fmt::format(R"({{"id":{},"result":{}}})", msg.at("id").as_int64(), result);
}

// The bare pointer lets a test inspect or close a socket that the connection owns; it is good only
// while conn lives.
struct Connected {
  ScriptedSocket* socket = nullptr;
  std::unique_ptr<Conn> conn;
};

Connected connect(std::function<std::vector<std::string>(const json::object&)> answer) {
  Connected c;
  c.conn = dial(Ctx(), "ws://127.0.0.1:9222/devtools/browser/x", [&](const Ctx&, std::string_view) {
    auto s = std::make_unique<ScriptedSocket>();
    // Moves the script out of connect's parameter, so this dialer can serve one connection only.
    s->answer = std::move(answer);
    c.socket = s.get();
    return std::unique_ptr<Socket>(std::move(s));
  });
  return c;
}

// Turns an Error into its message so that the wording can be compared. An exception that is not an
// Error passes through and fails the test.
std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(nothing thrown)";
}

TEST(DevTools, CallsCountFromOneAndTakeTheirOwnReplyPastEvents) {
  // Each call is met by an event without an id, then a reply to an id that was not asked for, then
  // its own reply. The call has to pass over the first two.
  auto c = connect([](const json::object& m) {
    return std::vector<std::string>{R"({"method":"Page.loadEventFired","params":{}})", R"({"id":999,"result":{}})",
                                    replyTo(m, fmt::format(R"({{"echo":"{}"}})", m.at("method").as_string().c_str()))};
  });
  EXPECT_EQ(c.conn->call(Ctx(), "", "Browser.getVersion"), R"({"echo":"Browser.getVersion"})");
  EXPECT_EQ(c.conn->call(Ctx(), "S1", "Page.navigate", R"({"url":"about:blank"})"), R"({"echo":"Page.navigate"})");
  ASSERT_EQ(c.socket->sent.size(), 2u);
  // An empty session and absent params are left out of the message altogether, not sent as empty
  // values.
  EXPECT_EQ(json::serialize(c.socket->sent[0]), R"({"id":1,"method":"Browser.getVersion"})");
  EXPECT_EQ(json::serialize(c.socket->sent[1]),
            R"({"id":2,"method":"Page.navigate","params":{"url":"about:blank"},"sessionId":"S1"})");
}

TEST(DevTools, TheBrowsersRefusalAndItsGoingAwayAreWordedWithTheMethod) {
  auto c = connect([](const json::object& m) -> std::vector<std::string> {
    if (m.at("method") == "Page.navigate")
      return {fmt::format(R"({{"id":{},"error":{{"code":-32000,"message":"Cannot navigate to invalid URL"}}}})",
                          m.at("id").as_int64())};
    return {};  // silence: the browser never answers
  });
  EXPECT_EQ(thrown([&] { c.conn->call(Ctx(), "S1", "Page.navigate", R"({"url":"x"})"); }),
            "Page.navigate: Cannot navigate to invalid URL");
  // The script stays silent for this method, so only the 50ms deadline can end the call.
  EXPECT_EQ(thrown([&] { c.conn->call(Ctx().withTimeout(50ms), "", "Browser.getVersion"); }),
            "Browser.getVersion: context deadline exceeded");

  // Closes from another thread after 50ms, to reach a call that is already waiting for its reply.
  // The call after the join covers the other order, where the socket was closed beforehand.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    c.socket->close();
  });
  EXPECT_EQ(thrown([&] { c.conn->call(Ctx(), "", "Target.createTarget"); }), "Target.createTarget: the browser went away");
  closer.join();
  EXPECT_EQ(thrown([&] { c.conn->call(Ctx(), "", "Browser.close"); }), "Browser.close: the browser went away");
}

TEST(DevTools, AnAddressThatIsNotAWebsocketOrCannotBeReachedFails) {
  Dialer refusing = [](const Ctx&, std::string_view) -> std::unique_ptr<Socket> { throw Error("connection refused"); };
  // The first address has the right scheme, so the dialer's own error comes through behind a
  // prefix; the second is turned down for its scheme, with an error about the address.
  EXPECT_EQ(thrown([&] { dial(Ctx(), "ws://127.0.0.1:1/x", refusing); }), "reaching the browser: connection refused");
  EXPECT_NE(thrown([&] { dial(Ctx(), "http://127.0.0.1:1/x", refusing); }).find("not a DevTools address"),
            std::string::npos);
}

TEST(Modern, VersionsBelow111AreRefusedAndUnreadableOnesPass) {
  struct Case {
    std::string product;
    bool refused;
  };
  // Only the number between the slash and the first dot decides: 110 is refused and 111 passes.
  // With no slash, no number, or 0 there is no usable version, and the browser is let through.
  for (auto& [product, refused] : std::vector<Case>{{"HeadlessChrome/110.0.5481.77", true},
                                                    {"Chrome/1.2", true},
                                                    {"HeadlessChrome/111.0.5563.64", false},
                                                    {"Edg/131.0.2903.70", false},
                                                    {"HeadlessChrome", false},
                                                    {"HeadlessChrome/beta", false},
                                                    {"HeadlessChrome/0.1", false}}) {
    auto c = connect([product = product](const json::object& m) {
      return std::vector<std::string>{replyTo(m, json::serialize(json::object{{"product", product}}))};
    });
    if (!refused) {
      EXPECT_NO_THROW(modern(Ctx(), *c.conn)) << product;
      continue;
    }
    try {
      modern(Ctx(), *c.conn);
      ADD_FAILURE() << product << " passed";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrTooOld)) << e.message();
      // Cuts out the major version the message should name: in "HeadlessChrome/110.0.5481.77" the
      // slash is at 14 and the first dot at 18, so 3 characters from 15 give "110".
      auto n = product.substr(product.find('/') + 1, product.find('.') - product.find('/') - 1);
      EXPECT_EQ(e.message(), "too old to make the page: Edge or Chrome " + n +
                                 " on this computer — update it (Edge: menu → Help and feedback → About Microsoft "
                                 "Edge) to 111 or newer");
    }
  }
}

// Ready answers in the order given, then false for ever.
Connected answering(std::vector<bool> ready) {
  // Shared because std::function may copy the lambda; every copy must draw from the same queue or
  // answers would repeat.
  auto left = std::make_shared<std::deque<bool>>(ready.begin(), ready.end());
  return connect([left](const json::object& m) {
    bool r = false;
    if (!left->empty()) {
      r = left->front();
      left->pop_front();
    }
    // The evaluated value sits inside a second "result" object, within the reply's own.
    return std::vector<std::string>{replyTo(m, fmt::format(R"({{"result":{{"type":"boolean","value":{}}}}})", r))};
  });
}

TEST(WaitReady, TwoReadyAnswersInARowEndTheWait) {
  // The false at the second answer breaks the run begun by the first, so the wait can end only at
  // the fourth, after answers three and four.
  auto c = answering({true, false, true, true});
  waitReady(Ctx().withTimeout(10s), *c.conn, "S1");
  ASSERT_EQ(c.socket->sent.size(), 4u);  // the lone ready answer did not count
  auto& p = c.socket->sent[0].at("params").as_object();
  EXPECT_EQ(p.at("returnByValue"), true);
  EXPECT_NE(std::string(p.at("expression").as_string()).find("Loading\\u2026"), std::string::npos);
  EXPECT_EQ(c.socket->sent[0].at("sessionId"), "S1");
}

TEST(WaitReady, APageThatNeverDrawsRunsOutOfTime) {
  // One ready answer and then false for ever: the wait must run to its deadline, and the error
  // speaks of the page and not of a context.
  auto c = answering({true});
  EXPECT_EQ(thrown([&] { waitReady(Ctx().withTimeout(600ms), *c.conn, "S1"); }),
            "the page did not finish drawing in time");
}

TEST(TailBuffer, KeepsTheLast2048Bytes) {
  TailBuffer t;
  t.write("start ");
  EXPECT_EQ(t.text(), "start ");
  // Brings the total to 6 + 2040 bytes, still within 2048; the 3 bytes of "end" make 2049, one too
  // many, which drops the "s".
  t.write(std::string(2040, 'x'));
  t.write("end");
  EXPECT_EQ(t.text(), "tart " + std::string(2040, 'x') + "end");  // the first byte fell off
  // A single write of 5001 bytes, larger than the whole buffer: only its own last 2048 bytes
  // remain, 2047 of "y" and the "!".
  t.write(std::string(5000, 'y') + "!");
  EXPECT_EQ(t.text(), std::string(2047, 'y') + "!");
}

// An empty folder per test, named by process and test so that runs do not meet. The aliases of
// this class further down give each group of tests its own suite name.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("sv-render-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void writeFile(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
  fs::path dir;
};

using DevToolsPort = Folder;

TEST_F(DevToolsPort, TheAddressComesFromTheFileOnceItHasTwoLines) {
  Exit exit;
  // At about 100ms the file has one line, which is not enough to build an address; at about 200ms
  // it has both. The spaces around port and path must be trimmed away before they are joined.
  std::thread writer([&] {
    std::this_thread::sleep_for(100ms);
    writeFile(dir / "DevToolsActivePort", "41231");  // half written: looked at again
    std::this_thread::sleep_for(100ms);
    writeFile(dir / "DevToolsActivePort", " 41231 \n /devtools/browser/0c5e \n");
  });
  EXPECT_EQ(devtools(Ctx().withTimeout(5s), dir.string(), exit), "ws://127.0.0.1:41231/devtools/browser/0c5e");
  writer.join();
}

TEST_F(DevToolsPort, ABrowserThatEndsOrNeverWritesItFails) {
  Exit exit;
  // The end is recorded before devtools is called and no port file exists, so the failure has to
  // come from the browser's end and not from the 5s deadline.
  exit.end(Error("exit status 1"));
  EXPECT_EQ(thrown([&] { devtools(Ctx().withTimeout(5s), dir.string(), exit); }),
            "the browser left as it started (exit status 1)");
  EXPECT_TRUE(exit.seen());
  Exit clean;
  // An end without an error is still a failure here, since no address was written; the message
  // then says that the browser closed itself.
  clean.end(std::nullopt);
  EXPECT_EQ(thrown([&] { devtools(Ctx().withTimeout(5s), dir.string(), clean); }),
            "the browser left as it started (it closed itself)");
  // This browser neither ends nor writes the file, so the deadline decides, and seen stays false
  // because no end was recorded.
  Exit running;
  EXPECT_EQ(thrown([&] { devtools(Ctx().withTimeout(200ms), dir.string(), running); }), "the browser did not start");
  EXPECT_FALSE(running.seen());
}

// The account of a Windows computer as browserAccount sees it.
struct FakeLogon final : Logon {
  bool system = false;
  bool logonFails = false;
  std::string systemRoot;
  // Tokens handed back, in order, so that a test can check that each one signed on for is closed
  // once and no sooner than it should be.
  std::vector<std::uintptr_t> closed;
  bool localSystem() override { return system; }
  std::uintptr_t localService() override {
    if (logonFails) throw Error("The user name or password is incorrect.");
    return 42;
  }
  void closeToken(std::uintptr_t t) override { closed.push_back(t); }
  std::string env(std::string_view name) override { return name == "SystemRoot" ? systemRoot : ""; }
};

using Accounts = Folder;

TEST_F(Accounts, AConsoleRunStartsTheBrowserAsItself) {
  FakeLogon os;
  auto a = browserAccount("/usr/bin/chromium", os);
  // An empty root and token 0 stand for no change of account; release then has no token to close.
  EXPECT_EQ(a.root, "");
  EXPECT_EQ(a.token, 0u);
  a.release();
  EXPECT_TRUE(os.closed.empty());
}

TEST_F(Accounts, TheServiceStartsItAsLocalServiceInThatAccountsTemporaryFolder) {
  FakeLogon os;
  os.system = true;
  os.systemRoot = (dir / "Windows").string();
  auto a = browserAccount("C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe", os);
  // None of these folders exists yet: browserAccount makes the whole path under SystemRoot and
  // leaves the last one open to its owner only.
  auto root = dir / "Windows" / "ServiceProfiles" / "LocalService" / "AppData" / "Local" / "Temp";
  EXPECT_EQ(a.root, root.string());
  EXPECT_EQ(a.token, 42u);
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
  // The token stays open for as long as the caller needs it to start the browser; release is what
  // closes it.
  EXPECT_TRUE(os.closed.empty());
  a.release();
  EXPECT_EQ(os.closed, std::vector<std::uintptr_t>{42});
}

TEST_F(Accounts, AFailedLogonOrFolderIsReportedAndLeavesNoTokenOpen) {
  FakeLogon os;
  os.system = true;
  os.logonFails = true;
  EXPECT_EQ(thrown([&] { browserAccount("msedge.exe", os); }),
            "signing on as Local Service to make the page: The user name or password is incorrect.");
  os.logonFails = false;
  // A plain file named Windows makes creating folders beneath it fail after the logon has
  // succeeded, so the token must be closed on the way out.
  writeFile(dir / "Windows", "a file where the folder should be");
  os.systemRoot = (dir / "Windows").string();
  // The wording comes from the file system, so the test asks only that an Error was thrown.
  EXPECT_NE(thrown([&] { browserAccount("msedge.exe", os); }), "(nothing thrown)");
  // Just one 42: the failed logon gave no token to close, and the failed folder closed the one it
  // had.
  EXPECT_EQ(os.closed, std::vector<std::uintptr_t>{42});
}

using ProfileRoot = Folder;

TEST_F(ProfileRoot, ASnapsBrowserGetsItsCommonFolderAndOthersTheTemporaryOne) {
  const char* home = std::getenv("HOME");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  std::string saved = home ? home : "";
  ::setenv("HOME", dir.c_str(), 1);
  // An empty result means the ordinary temporary folder; a path outside /snap/bin needs no folder
  // of its own.
  EXPECT_EQ(profileRoot("/usr/bin/chromium"), "");
  auto common = dir / "snap" / "chromium" / "common";
  // The last part of the browser's path, "chromium", names the folder under snap in the home
  // directory, which is made on demand for its owner only.
  EXPECT_EQ(profileRoot("/snap/bin/chromium"), common.string());
  EXPECT_EQ(fs::status(common).permissions() & fs::perms::all, fs::perms::owner_all);
  // A home where the folder cannot be made falls back to the temporary folder.
  fs::remove_all(dir / "snap");
  // An empty file in the place of the snap folder makes creating anything below it fail; the
  // result must then be empty and not an error.
  writeFile(dir / "snap", "");
  EXPECT_EQ(profileRoot("/snap/bin/chromium"), "");
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace sv::printer
