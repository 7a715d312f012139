/*
 * Chooses what a started process does and tells the caller whether serving is still left to it.
 * platform asks in a fixed order: a service start, a verb on the command line, a developer run,
 * and last a plain start, which opens the installed program, installs, or asks for elevation.
 * Installing and uninstalling go through runVerb, so that success and failure both end in finish.
 */
#include "platform/dispatcher.hpp"

#include <filesystem>
#include <functional>

#include "config/config.hpp"
#include "core/error.hpp"
#include "platform/files.hpp"
#include "platform/installer.hpp"
#include "platform/sumatra.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace sv::platform {

namespace {

inline constexpr std::string_view OpeningInstalled = "Sorvantile is installed and running. Opening it in the browser…";
inline constexpr std::string_view AskingElevation = "Installing Sorvantile. Windows will ask for permission — choose Yes.";

// Runs an install or uninstall and hands its outcome to `finish`.
void runVerb(System& sys, const std::function<void()>& verb) {
  // Kept beyond the catch block so that finish is called outside the first try: an exception from
  // finish itself is then not mistaken for a failure of the verb and reported a second time.
  std::exception_ptr failure;
  try {
    verb();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) return finish(sys, nullptr);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    finish(sys, &e);
  } catch (...) {
    Error unknown("an unknown failure");
    finish(sys, &unknown);
  }
}

}  // namespace

bool developing(const System& sys) {
  std::error_code ec;
  if (fs::exists(pathOf(sys.workingDir()) / pathOf(config::SourceCheckoutMarker), ec)) return true;
  return !sys.env("SORVANTILE_DATA_DIR").empty() || !sys.env("SORVANTILE_ADDR").empty();
}

void runService(System& sys, const ServeFn& serve) {
  auto data = sys.env("SORVANTILE_DATA_DIR");
  if (data.empty()) data = serviceDataDir(sys);
  // Neither step lets a std::exception out, so a missing SumatraPDF costs only direct printing,
  // not the service. Without its own path the program has no folder to put it in, and the hook
  // ends quietly.
  auto hook = [&sys](const Logger& log) {
    std::string self;
    try {
      self = sys.executable();
    } catch (const std::exception&) {
      return;
    }
    try {
      ensureSumatra(sys, textOf(pathOf(self).parent_path()));
    } catch (const std::exception& e) {
      log.warn("SumatraPDF is not beside Sorvantile: printing gives a PDF instead", {{"error", e}});
    }
  };
  sys.runService({std::string(ServiceName), textOf(pathOf(data) / pathOf(ServiceLog)), serve, hook});
}

bool platform(System& sys, std::span<const std::string_view> args, const ServeFn& serve) {
  if (sys.startedAsService()) {
    runService(sys, serve);
    return true;
  }
  // subspan(1) on an empty span is undefined, hence the test.
  auto flags = args.empty() ? args : args.subspan(1);
  setQuiet(hasFlag(flags, "--quiet"));

  if (!args.empty()) {
    auto verb = args.front();
    if (verb == "install") {
      runVerb(sys, [&] { install(sys, flags); });
      return true;
    }
    if (verb == "uninstall") {
      bool deleteRecords = hasFlag(flags, "--delete-records");
      runVerb(sys, [&] { uninstall(sys, deleteRecords); });
      return true;
    }
    if (verb == "open") {
      // Always the local plain address, whatever listener the configuration names.
      openBrowser(sys, std::string(LocalAddress));
      return true;
    }
    // An unknown word goes to the console run and never reaches the installing steps below.
    return false;
  }

  // Comes before those steps so that a start from a source checkout does not install anything.
  if (developing(sys)) return false;

  std::string self;
  try {
    self = sys.executable();
  } catch (const std::exception&) {
    // compared as an empty path, which is never the installed copy
  }
  auto installedCopy = textOf(pathOf(programFolder(sys)) / pathOf(InstalledProgram));
  // Both must hold: a copy started from another folder goes on to install even when the service
  // exists already.
  if (sys.installed(ServiceName) && SamePath(self, installedCopy)) {
    sys.print(OpeningInstalled);
    openBrowser(sys, std::string(LocalAddress));
    sys.sleep(std::chrono::seconds(2));  // so that the console window stays readable
    return true;
  }

  if (sys.elevated()) {
    runVerb(sys, [&] { install(sys, {}); });
    return true;
  }
  sys.print(AskingElevation);
  try {
    // The elevated process is asked for with the install verb; this one is done either way, and
    // reports only a refusal.
    sys.relaunchElevated("install");
  } catch (const std::exception& e) {
    Error refused(fmt::format(
        "Windows did not give permission to install ({}). Right-click sorvantile.exe and choose Run as administrator",
        e.what()));
    finish(sys, &refused);
  }
  return true;
}

}  // namespace sv::platform
