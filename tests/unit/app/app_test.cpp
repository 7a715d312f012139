// The assembly's own pieces: the addresses the start log names, the session service's closing
// rule, the terms printout, and New's failures.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/app.hpp"
#include "app/storage.hpp"
#include "core/ctx.hpp"
#include "domain/terms.hpp"
#include "store/db.hpp"
#include "store/sqlite/sqlite.hpp"
#include "unit/app/support.hpp"

namespace sv::app {
namespace {

using namespace std::chrono_literals;
using testing::Lines;
using testing::Recorder;
using testing::TempDir;

// A wildcard host, IPv4 or IPv6, cannot be opened in a browser, so it is replaced by localhost and
// each address given. A specific IP address yields only itself, and IPv6 keeps its brackets.
TEST(LANAddresses, TheUnspecifiedAddressListsLocalhostThenEachPrivateAddress) {
  // Deliberately not in sorted order: the results must keep the order given, 192 before 10.
  std::vector<std::string> ips{"192.168.1.20", "10.0.0.5"};
  // A host name, a text without a port and an empty text all give an empty list, not an error.
  struct Case {
    const char* addr;
    std::vector<std::string> want;
  } cases[] = {
      {"0.0.0.0:8080", {"http://localhost:8080", "http://192.168.1.20:8080", "http://10.0.0.5:8080"}},
      {"[::]:8443", {"http://localhost:8443", "http://192.168.1.20:8443", "http://10.0.0.5:8443"}},
      {"127.0.0.1:9000", {"http://127.0.0.1:9000"}},
      {"[fe80::1]:8080", {"http://[fe80::1]:8080"}},
      {"localhost:8080", {}},
      {"no address", {}},
      {"", {}},
  };
  for (auto& c : cases) EXPECT_EQ(LANAddresses(c.addr, ips), c.want) << c.addr;
}

// Zero stands for every text without a usable port: ::1:9000 has too many colons without brackets,
// http is not a number, and 70000 is above 65535.
TEST(PortOf, ThePortOrZeroWhenTheTextDoesNotSplit) {
  struct Case {
    const char* addr;
    int port;
  } cases[] = {{"0.0.0.0:8443", 8443}, {":8443", 8443}, {"[::1]:9000", 9000}, {"localhost", 0},
               {"::1:9000", 0},        {"host:", 0},     {"host:http", 0},    {"host:70000", 0}};
  for (auto& c : cases) EXPECT_EQ(portOf(c.addr), c.port) << c.addr;
}

// The rule asks two questions, whether there are wards and when the day closes, and gives a time
// only when both are answered and there is no ward. Every other path ends in nullopt.
TEST(ClosingTime, NoClosingTimeWhileAWardIsOpenOrWhenNothingCanBeTold) {
  SystemClock clock;
  Recorder r(clock);
  // The recorder plays both services, so one object can be told to fail either question.
  auto closing = closingTime(r, r);
  Time moment = *ParseSQLTime("2025-03-31 04:30:00");
  EXPECT_EQ(closing(Ctx(), moment), moment + 1h);
  r.hasWards = true;
  EXPECT_EQ(closing(Ctx(), moment), std::nullopt);
  r.hasWards = false;
  // A failure to learn about wards counts like an open ward: no time is given, and the error does
  // not reach the caller.
  r.fail = [](const testing::Call& c) { return c.what == "HasWards"; };
  EXPECT_EQ(closing(Ctx(), moment), std::nullopt);
  r.fail = [](const testing::Call& c) { return c.what == "ClosingTime"; };
  EXPECT_EQ(closing(Ctx(), moment), std::nullopt);
  // Services that are not built yet also lead to no closing time.
  NotBuilt later{Logger([](std::string_view) {})};
  EXPECT_EQ(closingTime(later, later)(Ctx(), moment), std::nullopt);
}

TEST(Terms, EveryLineEndsWithCRLFAndTheVersionsHead) {
  auto text = domain::TermsPrintout();
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "a bare line feed at " << i;
    }
  std::vector<std::string> lines;
  // Every line, the last included, ends with CRLF, so stepping two past each match lands on the
  // next line, and after the closing pair at equals the size and the loop stops without adding an
  // empty line.
  for (std::size_t at = 0, next; at < text.size(); at = next + 2) {
    next = text.find("\r\n", at);
    lines.push_back(text.substr(at, next - at));
  }
  ASSERT_EQ(lines.size(), 7u);
  // The two escaped bytes are the middle dot in UTF-8.
  EXPECT_EQ(lines[0], "Terms of use \xC2\xB7 version 1.0");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], domain::TermsText);
  EXPECT_EQ(lines[4], "Privacy \xC2\xB7 version 1.1");
  EXPECT_EQ(lines[6], domain::PrivacyText);
}

// An offline clinic in its own temporary folder. Nothing is started here; each test calls New
// itself, so it can change the options first.
class Assembly : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.Edition = config::Edition::Offline;
    cfg.DataDir = dir.path().string();
    // Port 0 lets the system choose a free port, so the test cannot collide with another server on
    // the machine.
    cfg.Addr = "127.0.0.1:0";
    cfg.TLSAddr = "off";
    cfg.ShutdownTimeout = 15s;
  }
  TempDir dir;
  config::Config cfg;
  Lines lines;
};

TEST_F(Assembly, ABadUpdateKeyEndsTheStartAndClosesTheDatabase) {
  Options o;
  o.updateKey = "bm90IGEga2V5";
  try {
    New(Ctx(), lines.logger(), cfg, o);
    FAIL() << "started";
  } catch (const std::exception& e) {
    // Finding the text at position 0 makes this a test of the beginning only; what follows it in
    // the message is left open.
    EXPECT_EQ(std::string(e.what()).rfind("the update-signing key could not be loaded", 0), 0u) << e.what();
  }
  // Closed: the write-ahead log was folded back and removed with the last connection.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "sorvantile.db"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sorvantile.db-wal"));
}

TEST_F(Assembly, ANewClinicStartsWithItsOwnerAndServesUntilTheContextEnds) {
  // On an empty folder New creates the database, applies the migrations and leaves the first
  // owner's PIN in a file.
  auto a = New(Ctx(), lines.logger(), cfg);
  EXPECT_EQ(lines.matching("database migrations applied").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / FirstOwnerPINFile));
  auto [run, stop] = Ctx().withCancel();
  // Serve blocks until its context ends, so it gets a thread of its own; the context is copied
  // into the closure.
  std::thread serving([&, run = run] { a->Serve(run); });
  // The line is logged on the other thread, so it is polled for, at most 200 times 10 ms, about
  // two seconds. If it never comes, the checks below fail instead of the test hanging.
  for (int i = 0; i < 200 && lines.matching("msg=serving").empty(); ++i) std::this_thread::sleep_for(10ms);
  auto running = lines.matching("Sorvantile is running");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_NE(running[0].find("version=2.0.0"), std::string::npos);
  EXPECT_NE(running[0].find("edition=offline"), std::string::npos);
  // The match stops at the colon because the system chose the port.
  auto reach = lines.matching("reachable from the clinic network at http://127.0.0.1:");
  EXPECT_EQ(reach.size(), 1u);
  stop();
  // Waits for Serve to return, so the shutdown line is in the log before it is counted and Close
  // does not run under a serving app.
  serving.join();
  EXPECT_EQ(lines.matching("shutting down").size(), 1u);
  a->Close();

  // The second start applies nothing and makes no second owner.
  Lines again;
  // The same folder with a fresh log, so what is missing from the log is missing from the second
  // start and not hidden among lines of the first.
  auto b = New(Ctx(), again.logger(), cfg);
  EXPECT_TRUE(again.matching("database migrations applied").empty());
  EXPECT_TRUE(again.matching("first run").empty());
}

}  // namespace
}  // namespace sv::app

namespace sv::app {
namespace {

// What serving does before the assembly, with steps that fail as the case says.
struct Steps final : StartSteps {
  bool failUpdate = false, failRestore = false;
  int updates = 0, restores = 0;
  void ApplyPendingUpdate(const std::string&, const Logger&) override {
    // Counted before the throw, so a failed attempt counts too.
    ++updates;
    if (failUpdate) throw Error("the staged program is damaged");
  }
  void ApplyPendingRestore(const std::string&, const Logger&) override {
    ++restores;
    if (failRestore) throw Error("the backup is damaged");
  }
};

// restoreStaged only decides whether a backup file lies in the folder; restores is how often the
// restore step must be called, which is 0 after a failed update even with a file waiting.
struct StagedCase {
  const char* name;
  bool failUpdate, restoreStaged, failRestore;
  int restores;
  std::vector<std::string> errors;  // the Error lines, in order
};

class Staged : public ::testing::TestWithParam<StagedCase> {
 protected:
  void SetUp() override {
    // serve() is given no configuration by the test, so the folder and addresses reach it through
    // the environment.
    for (auto& [k, v] : std::map<std::string, std::string>{{"SORVANTILE_DATA_DIR", dir.path().string()},
                                                           {"SORVANTILE_ADDR", "127.0.0.1:0"},
                                                           {"SORVANTILE_TLS_ADDR", "off"}})
      setenv(k.c_str(), v.c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the values are taken out again for the
    // tests that follow.
    for (auto k : {"SORVANTILE_DATA_DIR", "SORVANTILE_ADDR", "SORVANTILE_TLS_ADDR"}) unsetenv(k);
  }
  TempDir dir;
};

// An update that fails must hold back the restore, which belongs with the newer program, yet the
// clinic still has to start. The same holds for a failed restore: it is logged and serving goes
// on.
TEST_P(Staged, AFailedUpdateLeavesTheStagedRestoreForALaterStart) {
  auto c = GetParam();
  if (c.restoreStaged) {
    std::filesystem::create_directories(dir.path() / "restore");
    // The content does not matter, as the steps used here never open the file; only its presence
    // is checked at the end.
    std::ofstream(dir.path() / "restore" / "pending.svbk") << "backup";
  }
  Steps steps;
  steps.failUpdate = c.failUpdate;
  steps.failRestore = c.failRestore;
  Lines lines;
  auto [run, stop] = Ctx().withCancel();
  // Stops as soon as it serves.
  Logger log([&, stop = stop](std::string_view l) {
    {
      // The lock ends with this block, so lines is free again by the time stop() is called.
      std::lock_guard lock(*lines.mu);
      lines.lines->emplace_back(l);
    }
    // The space after the word keeps a longer word with the same beginning from matching.
    if (l.find("msg=serving ") != std::string_view::npos) stop();
  });
  // Needs no second thread: the logger above ends the context from within, so the call returns by
  // itself.
  serve(run, log, steps);
  EXPECT_EQ(steps.updates, 1);
  EXPECT_EQ(steps.restores, c.restores);
  std::vector<std::string> errors;
  for (auto& l : lines.matching("level=ERROR")) {
    // Skips the five characters of msg=\" and takes the text up to the next quote: for msg="a b"
    // at 0 the text starts at 5, the quote is at 8, and 3 characters are taken.
    auto m = l.find("msg=\"");
    errors.push_back(l.substr(m + 5, l.find('"', m + 5) - m - 5));
  }
  EXPECT_EQ(errors, c.errors);
  EXPECT_EQ(lines.matching("shutting down").size(), 1u) << "the start went on";
  // The steps here never touch the file, so its being there shows that serve() did not clear it
  // away either, even after a restore that failed.
  if (c.restoreStaged) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "restore" / "pending.svbk"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Staged,
    ::testing::Values(
        StagedCase{"NothingFails", false, true, false, 1, {}},
        StagedCase{"UpdateFailsWithARestoreStaged", true, true, false, 0,
                   {"could not install a staged update; continuing on the current version",
                    "a staged restore waits: the program it belongs with did not install"}},
        StagedCase{"UpdateFailsWithNoRestore", true, false, false, 0,
                   {"could not install a staged update; continuing on the current version"}},
        StagedCase{"RestoreFails", false, true, true, 1, {"could not restore the staged backup; the clinic is unchanged"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sv::app
