#pragma once
// What the Windows service, the installer and the dispatcher need from the operating system,
// behind one interface: the service control manager, the service's registry environment,
// elevation, running programs (netsh, the browser), the console, the folders the program lives
// in and the SumatraPDF archive the program file carries. The logic above it (dispatcher.cpp,
// installer.cpp) is plain C++ over this interface and std::filesystem, so that it is built and
// tested on any system against a recording substitute; system_windows.cpp is the real one.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch.hpp"

namespace sv::platform {

// What a finished command gave back.
struct CommandResult {
  bool ok = false;          // it ran and ended with status 0
  std::string output;       // standard output and standard error together
  std::string failure;      // why it failed when it did ("exit status 1", or why it could not start)
};

// A service as it is registered: it runs `program` (no arguments) in its own process, starts with
// the computer under the local system account, and gets `environment` (NAME=value strings) as
// the multi-string value Environment of its registry key.
struct ServiceRegistration {
  std::string name;
  std::string displayName;
  std::string description;
  std::string program;
  std::vector<std::string> environment;
};

// What the service control manager's run of the program needs: the service's name, its log file,
// the serve routine and a hook called with the service's logger before the service starts.
struct ServiceRun {
  std::string name;
  std::string logFile;
  ServeFn serve;
  std::function<void(const Logger&)> onStart;
};

class System {
 public:
  virtual ~System() = default;

  // The process and its surroundings.
  virtual std::string env(std::string_view name) const = 0;  // empty when unset
  // The running program file's absolute path; throws when it cannot be found.
  virtual std::string executable() const = 0;
  virtual std::string workingDir() const = 0;
  // The user's configuration folder (%AppData% on Windows); nothing when it cannot be found.
  virtual std::optional<std::string> userConfigDir() const = 0;

  // The console: plain lines on standard output, a line read from standard input, pauses.
  virtual void print(std::string_view line) = 0;
  virtual void waitForEnter() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Ends the process with the status.
  [[noreturn]] virtual void exit(int status) = 0;

  // The service control manager. Errors are thrown as sv::Error with the wordings of each step.
  virtual bool startedAsService() = 0;  // false also when the question itself failed
  virtual void runService(const ServiceRun& run) = 0;  // returns when the service has stopped
  virtual bool installed(std::string_view name) = 0;
  virtual void registerService(const ServiceRegistration& reg) = 0;
  virtual void startService(std::string_view name) = 0;
  virtual void stopService(std::string_view name) = 0;    // waits up to 20 s; reports nothing
  virtual void removeService(std::string_view name) = 0;  // stops it first

  // Elevation: whether this process's token is elevated, and starting this program again with
  // the shell's "runas" verb (not waited for; a refused prompt is thrown).
  virtual bool elevated() = 0;
  virtual void relaunchElevated(std::string_view arguments) = 0;

  // Programs: one run to its end with its output, and one start that is not waited for.
  virtual CommandResult runCommand(const std::string& program, const std::vector<std::string>& args) = 0;
  virtual bool startProgram(const std::string& program, const std::vector<std::string>& args) = 0;
  // The browser printing would use (Edge or Chrome); nothing when there is none.
  virtual std::optional<std::string> browser() = 0;

  // The status of a GET of `url`, or 0 when no response came back within `timeout`.
  virtual int httpStatus(const std::string& url, std::chrono::milliseconds timeout) = 0;

  // The SumatraPDF zip archive this program file carries; throws when it cannot be read.
  virtual std::span<const unsigned char> carriedSumatra() = 0;
};

}  // namespace sv::platform
