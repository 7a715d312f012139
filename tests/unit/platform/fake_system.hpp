#pragma once
// A recording System: everything the service, installer and dispatcher ask of Windows is written
// down in order, and the answers are set by the test. Files are real, under a temporary folder
// that stands in for Program Files, ProgramData and the user's folders.

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "platform/system.hpp"

namespace sv::platform::testing {

// What the fake's exit throws: the process would have ended here with this status.
struct Exited {
  int status;
};

struct Command {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

class FakeSystem final : public System {
 public:
  // Answers.
  std::map<std::string, std::string> environment;
  std::string exe;                       // empty: the program's path cannot be found
  std::string cwd;
  std::optional<std::string> configDir;  // the user's configuration folder
  bool asService = false;
  bool isInstalled = false;
  bool isElevated = false;
  std::optional<std::string> relaunchRefusal;
  std::map<std::string, std::string> failures;  // "register", "start", "remove" → error text
  std::function<CommandResult(const Command&)> onCommand = [](const Command&) { return CommandResult{true, "Ok.\n", ""}; };
  std::deque<int> healthAnswers;  // statuses answered in turn; then `healthAfter`
  int healthAfter = 200;
  std::optional<std::string> browserPath;
  bool programsStart = true;
  std::string archive;               // the carried SumatraPDF zip
  std::optional<std::string> archiveFailure;

  // Records.
  std::vector<std::string> events;   // every call, printed lines as "print <line>"
  std::vector<std::string> printed;
  std::vector<Command> commands;     // runCommand and startProgram, in order
  std::vector<ServiceRegistration> registrations;
  std::vector<std::string> logLines;  // what the service's logger wrote
  std::chrono::steady_clock::time_point clock{};

  std::string env(std::string_view name) const override {
    auto it = environment.find(std::string(name));
    return it == environment.end() ? std::string() : it->second;
  }
  std::string executable() const override {
    if (exe.empty()) throw Error("the program's path is not known");
    return exe;
  }
  std::string workingDir() const override { return cwd; }
  std::optional<std::string> userConfigDir() const override { return configDir; }

  void print(std::string_view line) override {
    printed.emplace_back(line);
    events.push_back("print " + std::string(line));
  }
  void waitForEnter() override { events.push_back("wait for Enter"); }
  void sleep(std::chrono::milliseconds d) override {
    clock += d;
    events.push_back("sleep " + std::to_string(d.count()) + "ms");
  }
  std::chrono::steady_clock::time_point now() const override { return clock; }
  [[noreturn]] void exit(int status) override {
    events.push_back("exit " + std::to_string(status));
    throw Exited{status};
  }

  bool startedAsService() override { return asService; }
  void runService(const ServiceRun& run) override {
    events.push_back("run service " + run.name + " logging to " + run.logFile);
    Logger log([this](std::string_view line) { logLines.emplace_back(line); });
    if (run.onStart) run.onStart(log);
  }
  bool installed(std::string_view name) override {
    events.push_back("installed? " + std::string(name));
    return isInstalled;
  }
  void registerService(const ServiceRegistration& reg) override {
    events.push_back("register " + reg.name);
    fail("register");
    registrations.push_back(reg);
    isInstalled = true;
  }
  void startService(std::string_view name) override {
    events.push_back("start " + std::string(name));
    fail("start");
  }
  void stopService(std::string_view name) override { events.push_back("stop " + std::string(name)); }
  void removeService(std::string_view name) override {
    events.push_back("remove " + std::string(name));
    fail("remove");
    isInstalled = false;
  }

  bool elevated() override { return isElevated; }
  void relaunchElevated(std::string_view arguments) override {
    events.push_back("relaunch elevated " + std::string(arguments));
    if (relaunchRefusal) throw Error(*relaunchRefusal);
  }

  CommandResult runCommand(const std::string& program, const std::vector<std::string>& args) override {
    Command c{program, args};
    commands.push_back(c);
    events.push_back("run " + line(c));
    return onCommand(c);
  }
  bool startProgram(const std::string& program, const std::vector<std::string>& args) override {
    Command c{program, args};
    commands.push_back(c);
    events.push_back("start program " + line(c));
    return programsStart;
  }
  std::optional<std::string> browser() override { return browserPath; }

  int httpStatus(const std::string& url, std::chrono::milliseconds timeout) override {
    events.push_back("GET " + url);
    int s = healthAfter;
    if (!healthAnswers.empty()) {
      s = healthAnswers.front();
      healthAnswers.pop_front();
    }
    if (s == 0) clock += timeout;  // nothing came back: the request waited out its time-out
    return s;
  }

  std::span<const unsigned char> carriedSumatra() override {
    if (archiveFailure) throw Error(*archiveFailure);
    return {reinterpret_cast<const unsigned char*>(archive.data()), archive.size()};
  }

  static std::string line(const Command& c) {
    std::string s = c.program;
    for (auto& a : c.args) s += " [" + a + "]";
    return s;
  }

 private:
  void fail(const std::string& what) {
    if (auto it = failures.find(what); it != failures.end()) throw Error(it->second);
  }
};

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
}

}  // namespace sv::platform::testing
