// The installer, the uninstaller and the closing step, run through the dispatcher's verbs
// against the recording System.
#include <gtest/gtest.h>

#include "platform/dispatcher.hpp"
#include "platform_fixture.hpp"

namespace sv::platform::testing {
namespace {

namespace fs = std::filesystem;

// Run on each installation before any rule is added, because netsh would otherwise add a second
// rule of the same name. The third word, "delete" or "add", is what a test looks at to tell the
// two commands apart.
const std::vector<std::string> removeRule{"advfirewall", "firewall", "delete", "rule", "name=Sorvantile LAN"};
// Only the private profile is opened, so the rule does not apply on networks Windows treats as
// public.
const std::vector<std::string> addRule{"advfirewall", "firewall", "add", "rule", "name=Sorvantile LAN", "dir=in",
                                       "action=allow", "profile=private", "protocol=TCP", "localport=8080,8443"};

// Goes through platform() rather than calling the installer directly, so the verbs, the flags and
// the closing step with its exit status are tested together.
class Installer : public Machine {
 protected:
  // Runs the dispatcher as the command line would; the status when the process would have ended.
  std::optional<int> run(std::vector<std::string_view> args) {
    try {
      // When the run ends in an exit, Exited leaves this line before the expectation is checked,
      // so it only judges runs that return.
      EXPECT_TRUE(platform(sys, args, [](const Ctx&, const Logger&) { FAIL() << "nothing serves here"; }));
    } catch (const Exited& e) {
      return e.status;
    }
    // No value means platform() returned by itself, which for these tests is success; failures
    // come back as a status from the catch.
    return std::nullopt;
  }
  std::string pf() const { return programDir().string(); }
  // Where a console run by the user keeps its records, as opposed to dataDir(), which the service
  // uses.
  std::string appDataRecords() const { return (root / "AppData" / "Sorvantile").string(); }
};

// The user's folder holds records and the service's folder has none, which is the situation in
// which records are brought over.
TEST_F(Installer, FreshInstallRunsEveryStepInOrder) {
  writeFile(root / "AppData" / "Sorvantile" / "sorvantile.db", "the console run's records");
  writeFile(root / "AppData" / "Sorvantile" / "backups" / "daily.svbk", "a backup");

  EXPECT_EQ(run({"install"}), std::nullopt);

  // The order carries the rules. Records are in place before the service is registered and
  // started, so it does not begin with an empty folder. The old firewall rule goes before the new
  // one is added. The health check follows the start, and the success lines and the browser wait
  // for its answer.
  std::vector<std::string> want{
      "print Installing Sorvantile",
      "installed? Sorvantile",
      "print   · copying the program to " + pf(),
      "print   · adding SumatraPDF, to print with",
      "print   · bringing over the records from " + appDataRecords(),
      "print   · registering the service, started with the computer",
      "register Sorvantile",
      "print   · letting the clinic network in, on the private network only",
      "run " + FakeSystem::line({"netsh", removeRule}),
      "run " + FakeSystem::line({"netsh", addRule}),
      "print   · starting Sorvantile",
      "start Sorvantile",
      "GET http://localhost:8080/api/health",
      "print ",
      "print Sorvantile is installed. It starts with this computer from now on.",
      "print Opening http://localhost:8080 — other devices on the clinic Wi-Fi use the address shown in Settings.",
      "start program rundll32 [url.dll,FileProtocolHandler] [http://localhost:8080]",
      "sleep 8000ms",
  };
  EXPECT_EQ(sys.events, want);

  ASSERT_EQ(sys.registrations.size(), 1u);
  auto& reg = sys.registrations[0];
  EXPECT_EQ(reg.name, "Sorvantile");
  EXPECT_EQ(reg.displayName, "Sorvantile clinic management");
  EXPECT_EQ(reg.description, "Runs the clinic's records and serves them to the clinic network.");
  EXPECT_EQ(reg.program, installedExe().string());
  // The service is given its folder and address explicitly, so it does not depend on the
  // environment of the user who installed it. It listens on all interfaces; the firewall rule
  // decides whether other devices get in.
  EXPECT_EQ(reg.environment, (std::vector<std::string>{"SORVANTILE_DATA_DIR=" + dataDir().string(),
                                                       "SORVANTILE_ADDR=0.0.0.0:8080"}));

  EXPECT_EQ(readFile(installedExe()), "program, the new version");
  EXPECT_EQ(readFile(programDir() / "SumatraPDF.exe").substr(0, 12), "MZ stand-in ");
  EXPECT_TRUE(fs::exists(programDir() / "SumatraPDF-COPYING.txt"));
  // Copied, not moved.
  EXPECT_EQ(readFile(dataDir() / "sorvantile.db"), "the console run's records");
  // A file in a subfolder shows that the whole tree is brought over, not just the database.
  EXPECT_EQ(readFile(dataDir() / "backups" / "daily.svbk"), "a backup");
  EXPECT_TRUE(fs::exists(root / "AppData" / "Sorvantile" / "sorvantile.db"));
}

// Sets up two databases, one in each folder. The service's own must win, because it holds what was
// entered since the records were first brought over.
TEST_F(Installer, ReinstallFromTheInstalledCopyKeepsProgramAndRecordsAndHonoursNoLanAndQuiet) {
  writeFile(installedExe(), "program, installed");
  sys.exe = installedExe().string();
  sys.isInstalled = true;
  writeFile(dataDir() / "sorvantile.db", "the service's records");
  writeFile(root / "AppData" / "Sorvantile" / "sorvantile.db", "an older console run");

  EXPECT_EQ(run({"install", "--NO-LAN", "--Quiet"}), std::nullopt);

  // Against a fresh install, the service is stopped first, and the copying and bringing-over lines
  // are missing. The rule is still deleted under --no-lan, so access granted by an earlier
  // installation is withdrawn. Quiet ends the list at the success line: no browser and no pause.
  std::vector<std::string> want{
      "print Installing Sorvantile",
      "installed? Sorvantile",
      "print   · stopping the running Sorvantile",
      "stop Sorvantile",
      "print   · adding SumatraPDF, to print with",
      "print   · registering the service, started with the computer",
      "register Sorvantile",
      "run " + FakeSystem::line({"netsh", removeRule}),
      "print   · keeping Sorvantile to this computer: the clinic network is not let in",
      "print   · starting Sorvantile",
      "start Sorvantile",
      "GET http://localhost:8080/api/health",
      "print ",
      "print Sorvantile is installed. It starts with this computer from now on.",
  };
  EXPECT_EQ(sys.events, want);
  EXPECT_EQ(readFile(installedExe()), "program, installed");
  EXPECT_EQ(readFile(dataDir() / "sorvantile.db"), "the service's records");
}

// Three versions are in play. "Older still" is dropped from ".old", the installed one takes its
// place there, and the new one becomes the program.
TEST_F(Installer, ReplacedProgramStaysBesideTheNewOneAsOld) {
  writeFile(installedExe(), "program, the old version");
  writeFile(fs::path(installedExe().string() + ".old"), "program, older still");
  sys.isInstalled = true;
  EXPECT_EQ(run({"install", "--quiet"}), std::nullopt);
  EXPECT_EQ(readFile(installedExe()), "program, the new version");
  EXPECT_EQ(readFile(fs::path(installedExe().string() + ".old")), "program, the old version");
  // The ".new" name must not outlive the replacement.
  EXPECT_FALSE(fs::exists(fs::path(installedExe().string() + ".new")));
}

// Printing and network access are extras, so failing at either only prints a line. Both fail in
// each case here and the installation still succeeds.
TEST_F(Installer, StepsThatOnlyPrintLetTheInstallationGoOn) {
  struct Case {
    const char* name;
    std::string netshOutput;
    std::string netshFailure;
    std::string firewallLine;
  };
  // The output is trimmed of blanks and line ends before it is shown. When nothing is left, the
  // exit status stands in, so the line never ends without a reason.
  for (auto c : {Case{"netsh says why", "\r\n  The requested operation requires elevation.\r\n\r\n", "exit status 1",
                      "  · the firewall rule could not be added: The requested operation requires elevation."},
                 Case{"netsh says nothing", "", "exit status 1", "  · the firewall rule could not be added: exit status 1"}}) {
    SCOPED_TRACE(c.name);
    sys.events.clear();
    sys.printed.clear();
    sys.archiveFailure = "this build of Sorvantile carries no SumatraPDF";
    sys.onCommand = [&](const Command& cmd) {
      // Only adding fails; deleting succeeds, so the printed reason can come from one command
      // alone.
      if (cmd.args[2] == "add") return CommandResult{false, c.netshOutput, c.netshFailure};
      return CommandResult{true, "", ""};
    };
    EXPECT_EQ(run({"install", "--quiet"}), std::nullopt);
    auto has = [&](const std::string& line) {
      return std::find(sys.printed.begin(), sys.printed.end(), line) != sys.printed.end();
    };
    EXPECT_TRUE(has("  · SumatraPDF could not be added, so printing gives a PDF instead: reading the SumatraPDF "
                    "Sorvantile carries: this build of Sorvantile carries no SumatraPDF"));
    EXPECT_TRUE(has(c.firewallLine));
    // Quiet leaves out the browser and the pause, so the success line is the very last event.
    EXPECT_EQ(sys.events.back(), "print Sorvantile is installed. It starts with this computer from now on.");
  }
}

// Covers a failure before the start and one after it. Both must end with status 1, with or without
// quiet.
TEST_F(Installer, FailuresEndTheInstallationThroughFinish) {
  struct Case {
    const char* name;
    bool quiet;
    std::string registerFailure;  // empty: the server never answers instead
    std::string error;
  };
  auto log = dataDir() / "sorvantile.log";
  for (auto c : {Case{"not answering", false, "", "Sorvantile did not answer after starting; its log is in " + log.string()},
                 Case{"not answering, quiet", true, "", "Sorvantile did not answer after starting; its log is in " + log.string()},
                 Case{"not registered", false, "registering the service: Access is denied.",
                      "registering the service: Access is denied."}}) {
    SCOPED_TRACE(c.name);
    sys.events.clear();
    sys.printed.clear();
    sys.failures.clear();
    // Back to a healthy server and no failures, since the fake keeps its answers from one case to
    // the next.
    sys.healthAfter = 200;
    // Status 0 means nothing came back. The fake moves its own clock for each time-out and sleep,
    // so the whole wait passes without real delay.
    if (c.registerFailure.empty())
      sys.healthAfter = 0;
    else
      sys.failures["register"] = c.registerFailure;

    std::vector<std::string_view> args{"install"};
    if (c.quiet) args.push_back("--quiet");
    EXPECT_EQ(run(args), 1);

    // Quiet drops the blank line, the contact line and the wait for Enter, which would hang a run
    // with nobody at the console. The error and the exit status remain.
    std::vector<std::string> tail;
    if (!c.quiet) tail = {"print ", "print Sorvantile could not be installed: " + c.error,
                          "print Ask Halvorin: support@halvorin.in. Press Enter to close.", "wait for Enter", "exit 1"};
    else
      tail = {"print Sorvantile could not be installed: " + c.error, "exit 1"};
    // Must stop the test if too few events were recorded, because the iterator below would
    // otherwise point before the beginning.
    ASSERT_GE(sys.events.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(sys.events.end() - long(tail.size()), sys.events.end()), tail);
    // Registration comes before the start, so its failure prevents the start. A server that does
    // not answer must have been started first.
    bool started = std::find(sys.events.begin(), sys.events.end(), "start Sorvantile") != sys.events.end();
    EXPECT_EQ(started, c.registerFailure.empty()) << "nothing after a failed step runs";
  }
}

TEST_F(Installer, FailedBringOverLeavesNoDatabaseSoTheNextInstallTriesAgain) {
  writeFile(root / "AppData" / "Sorvantile" / "sorvantile.db", "records");
  // A folder where a file of the old tree must go makes the copy fail.
  writeFile(root / "AppData" / "Sorvantile" / "sorvantile.db-wal", "journal");
  // The folder is not empty, so a file cannot take its place and the copy fails partway through
  // the tree.
  fs::create_directories(dataDir() / "sorvantile.db-wal" / "in-the-way");

  EXPECT_EQ(run({"install", "--quiet"}), 1);
  ASSERT_FALSE(sys.printed.empty());
  EXPECT_TRUE(sys.printed.back().starts_with("Sorvantile could not be installed: bringing over the records: "))
      << sys.printed.back();
  // A database in the service's folder is what tells the next installation that there is nothing
  // to bring over. A failed copy may not leave one, or the remaining records would never follow.
  EXPECT_FALSE(fs::exists(dataDir() / "sorvantile.db"));
  // The old folder is still offered as a source, so the next installation starts the same step
  // again.
  EXPECT_EQ(oldDataDir(sys), (root / "AppData" / "Sorvantile").string());
}

// Records are deleted only when the flag asks for it, and the closing line says which of the two
// happened.
TEST_F(Installer, UninstallKeepsOrDeletesTheRecords) {
  struct Case {
    std::vector<std::string_view> args;
    bool kept;
    std::string line;
  };
  for (auto c : {Case{{"uninstall"}, true, "Sorvantile's service is removed. The clinic's records stay in " + dataDir().string() + "."},
                 Case{{"uninstall", "--Delete-Records", "--quiet"}, false, "Sorvantile and the clinic's records are removed."}}) {
    SCOPED_TRACE(c.line);
    sys.events.clear();
    // Written again for each case, so the second one has records to delete whatever the first one
    // did.
    writeFile(dataDir() / "sorvantile.db", "records");
    writeFile(installedExe(), "program");
    sys.isInstalled = true;
    EXPECT_EQ(run(c.args), std::nullopt);
    std::vector<std::string> want{"remove Sorvantile", "run " + FakeSystem::line({"netsh", removeRule}), "print " + c.line};
    // The only case with a single argument is the one without --quiet, and it pauses so that the
    // line can be read before the window closes.
    if (c.args.size() == 1) want.push_back("sleep 8000ms");
    EXPECT_EQ(sys.events, want);
    EXPECT_EQ(fs::exists(dataDir() / "sorvantile.db"), c.kept);
    EXPECT_TRUE(fs::exists(installedExe())) << "the program folder stays";
  }
}

// A failed removal does not stop the firewall rule from being deleted, but the error is kept and
// reported at the end. The records are left alone despite the flag, as the service may still be
// using them.
TEST_F(Installer, UninstallWithoutTheServiceStillRemovesTheRuleThenReports) {
  sys.failures["remove"] = "Sorvantile is not installed as a service";
  writeFile(dataDir() / "sorvantile.db", "records");
  EXPECT_EQ(run({"uninstall", "--delete-records"}), 1);
  std::vector<std::string> want{"remove Sorvantile",
                                "run " + FakeSystem::line({"netsh", removeRule}),
                                "print ",
                                "print Sorvantile could not be installed: Sorvantile is not installed as a service",
                                "print Ask Halvorin: support@halvorin.in. Press Enter to close.",
                                "wait for Enter",
                                "exit 1"};
  EXPECT_EQ(sys.events, want);
  EXPECT_TRUE(fs::exists(dataDir() / "sorvantile.db")) << "records stay when the service was not removed";
}

TEST_F(Installer, FirewallForAProgramNamesIt) {
  // With a program and no ports, the rule is tied to the program's path and has no protocol or
  // port parts. The old rule of that name is deleted first here too.
  Firewall(sys, "Sorvantile DICOM", "C:\\Program Files\\Sorvantile\\sorvantile.exe", "");
  std::vector<Command> want{
      {"netsh", {"advfirewall", "firewall", "delete", "rule", "name=Sorvantile DICOM"}},
      {"netsh", {"advfirewall", "firewall", "add", "rule", "name=Sorvantile DICOM", "dir=in", "action=allow",
                 "profile=private", "program=C:\\Program Files\\Sorvantile\\sorvantile.exe"}}};
  EXPECT_EQ(sys.commands, want);
}

TEST_F(Installer, WaitHealthyRetriesUntilTheServerAnswers200) {
  // Neither silence nor a 503 counts as healthy. The four answers take four requests with three
  // pauses between them, and none after the 200.
  sys.healthAnswers = {0, 503, 0, 200};
  EXPECT_TRUE(waitHealthy(sys, std::chrono::seconds(45)));
  EXPECT_EQ(std::count(sys.events.begin(), sys.events.end(), "GET http://localhost:8080/api/health"), 4);
  EXPECT_EQ(std::count(sys.events.begin(), sys.events.end(), "sleep 1000ms"), 3);

  sys.events.clear();
  sys.healthAnswers.clear();
  sys.healthAfter = 500;
  EXPECT_FALSE(waitHealthy(sys, std::chrono::seconds(45)));
  // An answer of 500 costs no time on the fake's clock, so only the one-second pauses count:
  // requests at 0, 1, 2 and so on up to 44 seconds make 45.
  EXPECT_EQ(std::count(sys.events.begin(), sys.events.end(), "GET http://localhost:8080/api/health"), 45);
}

TEST_F(Installer, OpenBrowserUsesEdgeDirectlyElseTheDefaultBrowser) {
  struct Case {
    std::optional<std::string> browser;
    bool starts;
    std::vector<Command> want;
  };
  // The file name is in mixed case on purpose: Edge must be recognised in any spelling.
  const std::string edge = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\MSEdge.exe";
  const Command rundll{"rundll32", {"url.dll,FileProtocolHandler", "http://localhost:8080"}};
  // In the second case Edge is found but does not start, so both commands are recorded, Edge first
  // and then the fallback. Chrome is found too but is not started directly; the default browser is
  // asked for instead.
  for (auto c : {Case{edge, true, {{edge, {"http://localhost:8080"}}}},
                 Case{edge, false, {{edge, {"http://localhost:8080"}}, rundll}},
                 Case{"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", true, {rundll}},
                 Case{std::nullopt, true, {rundll}}}) {
    SCOPED_TRACE(c.browser.value_or("no browser"));
    sys.commands.clear();
    sys.browserPath = c.browser;
    sys.programsStart = c.starts;
    openBrowser(sys, "http://localhost:8080");
    EXPECT_EQ(sys.commands, c.want);
  }
}

}  // namespace
}  // namespace sv::platform::testing
