// What a process started on Windows does, by its command line and by how it was started.
#include <gtest/gtest.h>

#include "platform/dispatcher.hpp"
#include "platform_fixture.hpp"

namespace sv::platform::testing {
namespace {

namespace fs = std::filesystem;

// Drives platform() against the fake system and keeps what came back. The tests then read the
// fake's events, commands and logLines, so a step that must not happen shows up as an extra entry.
class Dispatcher : public Machine {
 protected:
  // handled false means the caller is left to serve in the console. exited is filled only when the
  // run reached the fake's exit.
  struct Outcome {
    bool handled = false;
    std::optional<int> exited;
  };
  // The fake's exit cannot return, so it throws Exited, and the catch here turns that into a
  // status.
  Outcome run(std::vector<std::string_view> args) {
    Outcome o;
    try {
      o.handled = platform(sys, args, serve);
    } catch (const Exited& e) {
      // platform() never returned, so its result was not assigned. A run that ended the process
      // has dealt with the command line, hence true.
      o.handled = true;
      o.exited = e.status;
    }
    return o;
  }
  // Matches a whole event, not a part of it, so a printed line needs its "print " in front.
  bool did(const std::string& event) const {
    return std::find(sys.events.begin(), sys.events.end(), event) != sys.events.end();
  }
  ServeFn serve = [](const Ctx&, const Logger&) {};
};

// The verb must be the first argument in exact lower case, while flags match in any case. An
// unknown first argument leaves the run to the console.
TEST_F(Dispatcher, VerbsAreExactAndFlagsCountOnlyAfterTheVerbInAnyCase) {
  struct Case {
    std::vector<std::string_view> args;
    bool handled;
    bool installs;
    bool quiet;
  };
  // "Install --quiet" is no verb, yet its flag still counts: not handled, quiet on. "--quiet
  // install" is the reverse: the first argument is never taken as a flag, so quiet stays off and
  // nothing installs.
  for (auto c : {Case{{"install", "--QUIET"}, true, true, true},
                 Case{{"install", "--no-lan", "--Quiet"}, true, true, true},
                 Case{{"install"}, true, true, false},
                 Case{{"Install", "--quiet"}, false, false, true},
                 Case{{"INSTALL"}, false, false, false},
                 Case{{"--quiet", "install"}, false, false, false},
                 Case{{"Terms"}, false, false, false},
                 Case{{"serve", "install"}, false, false, false}}) {
    SCOPED_TRACE(std::string(c.args[0]) + (c.args.size() > 1 ? " " + std::string(c.args[1]) : ""));
    sys.events.clear();
    // Starts from the opposite of what is expected, so a run that never touches the setting fails
    // the check below. It also keeps one case from passing on the value the case before it left
    // behind.
    setQuiet(!c.quiet);
    auto o = run(c.args);
    EXPECT_EQ(o.handled, c.handled);
    // The line printed before asking for elevation begins with the same words but goes on, so this
    // exact match only sees the installation itself.
    EXPECT_EQ(did("print Installing Sorvantile"), c.installs);
    EXPECT_EQ(quiet(), c.quiet);
  }
}

TEST_F(Dispatcher, OpenAlwaysOpensPort8080) {
  // The address names port 9090, yet the browser must still be sent to 8080: the open verb does
  // not read this variable.
  sys.environment["SORVANTILE_ADDR"] = "0.0.0.0:9090";
  auto o = run({"open"});
  EXPECT_TRUE(o.handled);
  EXPECT_EQ(sys.commands, (std::vector<Command>{{"rundll32", {"url.dll,FileProtocolHandler", "http://localhost:8080"}}}));
}

// An empty data folder variable counts as unset and gives the standard folder. A set one moves the
// log with it.
TEST_F(Dispatcher, AServiceRunLogsToTheDataFolder) {
  sys.asService = true;
  for (auto [dataDirVar, log] : {std::pair<std::string, fs::path>{"", dataDir() / "sorvantile.log"},
                                 {(root / "elsewhere").string(), root / "elsewhere" / "sorvantile.log"}}) {
    sys.events.clear();
    sys.environment["SORVANTILE_DATA_DIR"] = dataDirVar;
    EXPECT_TRUE(run({"install"}).handled) << "a service run ignores the command line";
    // Comparing the whole list, not searching it, shows that the install verb left no trace: the
    // one event is the service run.
    EXPECT_EQ(sys.events, (std::vector<std::string>{"run service Sorvantile logging to " + log.string()}));
  }
}

// The fake's runService calls onStart at once with a logger that writes to logLines, so the hook
// has finished by the time run returns.
TEST_F(Dispatcher, TheServiceStartPutsSumatraBesideTheProgramOrWarns) {
  sys.asService = true;
  writeFile(installedExe(), "program");
  sys.exe = installedExe().string();
  run({});
  EXPECT_TRUE(fs::exists(programDir() / "SumatraPDF.exe"));
  EXPECT_TRUE(sys.logLines.empty());

  // From here on carriedSumatra() throws. The hook has to turn that into one warning, since an
  // error that escaped it would pass through run, which catches only Exited, and fail the test.
  sys.archiveFailure = "this build of Sorvantile carries no SumatraPDF";
  fs::remove(programDir() / "SumatraPDF.exe");
  run({});
  ASSERT_EQ(sys.logLines.size(), 1u);
  EXPECT_NE(sys.logLines[0].find("level=WARN msg=\"SumatraPDF is not beside Sorvantile: printing gives a PDF instead\" "
                                 "error=\"reading the SumatraPDF Sorvantile carries: this build of Sorvantile carries "
                                 "no SumatraPDF\""),
            std::string::npos)
      << sys.logLines[0];

  // Without its own path the hook does nothing at all.
  sys.logLines.clear();
  // An empty exe makes executable() throw. The archive failure is still set, so a hook that went
  // on to the archive would have something to warn about.
  sys.exe.clear();
  run({});
  EXPECT_TRUE(sys.logLines.empty());
}

// Each sign of a developer's run is enough by itself, and each outranks the installed service and
// the installed path, which would otherwise lead to opening the browser.
TEST_F(Dispatcher, DeveloperRunsServeInTheConsoleEvenWhereTheServiceIsInstalled) {
  sys.isInstalled = true;
  sys.exe = installedExe().string();
  struct Case {
    const char* name;
    std::string var;
    std::string value;
    bool marker;
  };
  // The last address is two blanks: a variable counts as set when it is not empty, even if it
  // holds nothing usable.
  for (auto c : {Case{"source checkout", "", "", true}, Case{"data folder set", "SORVANTILE_DATA_DIR", "D:\\clinic", false},
                 Case{"address of blanks", "SORVANTILE_ADDR", "  ", false}}) {
    SCOPED_TRACE(c.name);
    // All three signs are taken away before each case, so the one the case puts back is the only
    // one that can explain the result.
    sys.environment.erase("SORVANTILE_DATA_DIR");
    sys.environment.erase("SORVANTILE_ADDR");
    fs::remove(root / "Downloads" / "CMakeLists.txt");
    if (c.marker) writeFile(root / "Downloads" / "CMakeLists.txt", "project()");
    if (!c.var.empty()) sys.environment[c.var] = c.value;
    sys.events.clear();
    EXPECT_TRUE(developing(sys));
    EXPECT_FALSE(run({}).handled);
    EXPECT_TRUE(sys.printed.empty());
  }
  // With every sign gone the answer turns to false, which shows that the signs, and not something
  // in the fixture, made it true above.
  sys.environment.clear();
  fs::remove(root / "Downloads" / "CMakeLists.txt");
  EXPECT_FALSE(developing(sys));
}

TEST_F(Dispatcher, NoArgumentsOnTheInstalledCopyOpensTheBrowser) {
  sys.isInstalled = true;
  // Another spelling of the same path is still the installed copy.
  sys.exe = (root / "Program Files" / "." / "Sorvantile" / "SORVANTILE.EXE").string();
  auto o = run({});
  EXPECT_TRUE(o.handled);
  // The full list also shows what is absent: no elevation, no registration, no start of the
  // service. The pause comes last, after the browser was asked for.
  EXPECT_EQ(sys.events, (std::vector<std::string>{
                            "installed? Sorvantile",
                            "print Sorvantile is installed and running. Opening it in the browser…",
                            "start program rundll32 [url.dll,FileProtocolHandler] [http://localhost:8080]",
                            "sleep 2000ms",
                        }));
}

TEST_F(Dispatcher, NoArgumentsElsewhereInstallsAfterAskingForElevation) {
  sys.isInstalled = true;  // installed, but this copy was downloaded again
  auto o = run({});
  EXPECT_TRUE(o.handled);
  // The elevated copy does the work, so this process returns normally, without an exit status or a
  // wait for Enter.
  EXPECT_EQ(o.exited, std::nullopt);
  // The relaunch passes the word install, so the elevated process takes the verb's path and does
  // not have to work out again what to do without arguments.
  EXPECT_EQ(sys.events, (std::vector<std::string>{
                            "installed? Sorvantile",
                            "print Installing Sorvantile. Windows will ask for permission — choose Yes.",
                            "relaunch elevated install",
                        }));
}

TEST_F(Dispatcher, RefusedElevationIsReportedThroughFinish) {
  // The fake records the relaunch first and then throws this text, so the event is in the list
  // even though permission was refused.
  sys.relaunchRefusal = "The operation was canceled by the user.";
  auto o = run({});
  EXPECT_EQ(o.exited, 1);
  // Windows' own reason is carried in brackets inside the message. The order matters to the reader
  // at the console: blank line, error, contact, then the wait that keeps the window open, and only
  // then the exit.
  EXPECT_EQ(sys.events, (std::vector<std::string>{
                            "installed? Sorvantile",
                            "print Installing Sorvantile. Windows will ask for permission — choose Yes.",
                            "relaunch elevated install",
                            "print ",
                            "print Sorvantile could not be installed: Windows did not give permission to install (The "
                            "operation was canceled by the user.). Right-click sorvantile.exe and choose Run as "
                            "administrator",
                            "print Ask Halvorin: support@halvorin.in. Press Enter to close.",
                            "wait for Enter",
                            "exit 1",
                        }));
}

TEST_F(Dispatcher, NoArgumentsElevatedInstallsAtOnce) {
  sys.isElevated = true;
  sys.exe.clear();  // its own path unknown: never the installed copy, and install reports it
  auto o = run({});
  EXPECT_EQ(o.exited, 1);
  // Already elevated, so asking again would be pointless; the installation starts in this process
  // and fails there on the missing path.
  EXPECT_FALSE(did("relaunch elevated install"));
  EXPECT_TRUE(did("print Sorvantile could not be installed: the program's path is not known"));
}

}  // namespace
}  // namespace sv::platform::testing

namespace sv::platform {
namespace {

// Here there is no service, installer or browser launcher: every run serves in the console.
TEST(LinuxDispatch, LeavesEveryRunToTheConsole) {
  // The arguments include verbs that do real work on Windows. Here they must be passed over too,
  // and false tells the caller to serve.
  for (std::vector<std::string_view> args :
       {std::vector<std::string_view>{}, {"install"}, {"uninstall", "--delete-records"}, {"open"}}) {
    bool served = false;
    EXPECT_FALSE(dispatch(args, [&](const Ctx&, const Logger&) { served = true; }));
    // dispatch only answers; it must not call the serve function itself, or the caller would serve
    // a second time.
    EXPECT_FALSE(served);
  }
}

}  // namespace
}  // namespace sv::platform
