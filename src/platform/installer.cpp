/*
 * Carries out installation and removal of the Windows service, with all contact with the machine
 * apart from file work going through System. An installation stops the service before touching its
 * files, places the program, prepares the data folder and its records, and only then registers and
 * starts the service and waits for it to answer. Optional parts, such as the PDF program and the
 * firewall rule, report a failure and let the installation go on; the other failures are thrown.
 * The quiet flag is process-wide and decides whether a browser opens and whether the console
 * pauses at the end.
 */
#include "platform/installer.hpp"

#include <atomic>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/sumatra.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace sv::platform {

namespace {

std::atomic<bool> quietFlag{false};

void progress(System& sys, std::string_view text) { sys.print(fmt::format("  · {}", text)); }

// The last element of a path in either separator, as Windows reads it.
std::string_view lastElement(std::string_view path) {
  // Searching for both separators keeps the result the same on systems where std::filesystem
  // splits only at "/". The result is a view into the argument, which must outlive it.
  auto i = path.find_last_of("/\\");
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

std::string inFolder(const std::string& dir, std::string_view name) { return textOf(pathOf(dir) / pathOf(name)); }

}  // namespace

void setQuiet(bool q) { quietFlag.store(q); }
bool quiet() { return quietFlag.load(); }

// Whole arguments are compared, so "--NO-LAN" matches "--no-lan" but "--no-lan=1" does not.
bool hasFlag(std::span<const std::string_view> flags, std::string_view flag) {
  for (auto f : flags)
    if (asciiLower(f) == asciiLower(flag)) return true;
  return false;
}

std::string programFolder(const System& sys) { return ProgramFiles(sys, ServiceName); }
std::string serviceDataDir(const System& sys) { return ProgramData(sys, ServiceName); }

void install(System& sys, std::span<const std::string_view> flags) {
  auto self = sys.executable();
  auto folder = programFolder(sys);
  auto target = inFolder(folder, InstalledProgram);
  auto data = serviceDataDir(sys);

  sys.print("Installing Sorvantile");
  // On a re-installation the service runs from the very file that is about to be replaced, so it
  // is stopped first.
  if (sys.installed(ServiceName)) {
    progress(sys, "stopping the running Sorvantile");
    sys.stopService(ServiceName);
  }
  // Put makes the same comparison itself; asking here too keeps the console from announcing a copy
  // that does not take place.
  if (!SamePath(self, target)) {
    progress(sys, "copying the program to " + folder);
    Put(sys, target);
  }
  progress(sys, "adding SumatraPDF, to print with");
  try {
    ensureSumatra(sys, folder);
  } catch (const std::exception& e) {
    progress(sys, std::string("SumatraPDF could not be added, so printing gives a PDF instead: ") + e.what());
  }
  std::error_code ec;
  fs::create_directories(pathOf(data), ec);
  if (ec) throw errorf("creating {}: {}", data, ec.message());
  // This yields a folder only while the service has no database of its own, so a re-installation
  // does not copy old records over current ones.
  if (auto old = oldDataDir(sys); !old.empty()) {
    progress(sys, "bringing over the records from " + old);
    try {
      // The database last: a bring-over that fails half-way leaves no database behind, so the
      // next installation brings the records over again instead of starting on a partial copy.
      CopyTree(pathOf(old), pathOf(data), DatabaseFile);
    } catch (const std::exception& e) {
      throw wrap(e, "bringing over the records");
    }
  }
  progress(sys, "registering the service, started with the computer");
  // The data folder and the listening address reach the service as NAME=value environment entries.
  sys.registerService({std::string(ServiceName), std::string(ServiceDisplayName), std::string(ServiceDescription),
                       target, {"SORVANTILE_DATA_DIR=" + data, std::string(ServiceAddr)}});
  if (!hasFlag(flags, "--no-lan")) {
    progress(sys, "letting the clinic network in, on the private network only");
    try {
      Firewall(sys, FirewallRule, "", FirewallPorts);
    } catch (const std::exception& e) {
      progress(sys, std::string("the firewall rule could not be added: ") + e.what());
    }
  } else {
    // An earlier installation may have added the rule, so leaving out the new one would not be
    // enough to close the ports.
    RemoveFirewall(sys, FirewallRule);
    progress(sys, "keeping Sorvantile to this computer: the clinic network is not let in");
  }
  progress(sys, "starting Sorvantile");
  sys.startService(ServiceName);
  if (!waitHealthy(sys, std::chrono::seconds(45)))
    throw errorf("Sorvantile did not answer after starting; its log is in {}", inFolder(data, ServiceLog));
  sys.print("");
  sys.print("Sorvantile is installed. It starts with this computer from now on.");
  if (!quiet()) {
    sys.print("Opening http://localhost:8080 — other devices on the clinic Wi-Fi use the address shown in Settings.");
    openBrowser(sys, std::string(LocalAddress));
  }
}

// A failure to remove the service is held back until the firewall rule is gone, then thrown again
// before any records are deleted. The records are therefore erased only after the service was
// removed without an error.
void uninstall(System& sys, bool deleteRecords) {
  std::exception_ptr removing;
  try {
    sys.removeService(ServiceName);
  } catch (...) {
    removing = std::current_exception();
  }
  RemoveFirewall(sys, FirewallRule);
  if (removing) std::rethrow_exception(removing);
  auto data = serviceDataDir(sys);
  if (deleteRecords) {
    std::error_code ec;
    fs::remove_all(pathOf(data), ec);
    if (ec) throw wrap(Error(fmt::format("{}: {}", data, ec.message())), "removing the clinic's records");
    sys.print("Sorvantile and the clinic's records are removed.");
  } else {
    sys.print("Sorvantile's service is removed. The clinic's records stay in " + data + ".");
  }
}

// With a console to read, a failure waits for Enter and a success stays on screen for eight
// seconds. In quiet mode neither pauses, so an unattended run is not held up; a failure still
// exits with status 1.
void finish(System& sys, const std::exception* error) {
  if (!quiet()) {
    if (error) {
      sys.print("");
      sys.print(std::string("Sorvantile could not be installed: ") + error->what());
      sys.print(fmt::format("Ask Halvorin: {}. Press Enter to close.", SupportEmail));
      sys.waitForEnter();
      sys.exit(1);
    }
    sys.sleep(std::chrono::seconds(8));
    return;
  }
  if (error) {
    sys.print(std::string("Sorvantile could not be installed: ") + error->what());
    sys.exit(1);
  }
}

std::string oldDataDir(System& sys) {
  std::error_code ec;
  // An existing service database ends the search: those records are the current ones.
  if (fs::exists(pathOf(serviceDataDir(sys)) / pathOf(DatabaseFile), ec)) return {};
  auto config = sys.userConfigDir();
  if (!config || config->empty()) return {};
  auto dir = pathOf(*config) / pathOf(ServiceName);
  if (fs::exists(dir / pathOf(DatabaseFile), ec)) return textOf(dir);
  return {};
}

bool waitHealthy(System& sys, std::chrono::milliseconds limit) {
  auto start = sys.now();
  // The limit is checked only before a probe, so the call can outlast it by one probe and the
  // one-second sleep. A limit of zero returns false without probing.
  while (sys.now() - start < limit) {
    if (sys.httpStatus(std::string(HealthAddress), std::chrono::seconds(2)) == 200) return true;
    sys.sleep(std::chrono::seconds(1));
  }
  return false;
}

void openBrowser(System& sys, const std::string& address) {
  // The conditions run left to right, so Edge is started only when it is the browser found; if
  // that start fails, control falls through to the default handler below.
  if (auto b = sys.browser(); b && asciiLower(lastElement(*b)) == "msedge.exe" && sys.startProgram(*b, {address}))
    return;
  sys.startProgram("rundll32", {"url.dll,FileProtocolHandler", address});
}

void Firewall(System& sys, std::string_view rule, std::string_view program, std::string_view ports) {
  // netsh adds a second rule when the name already exists, so the old one is deleted first and
  // repeated installations leave a single rule.
  RemoveFirewall(sys, rule);
  // Each argument is its own list element, so a rule name with a space stays in one piece.
  std::vector<std::string> args{"advfirewall", "firewall", "add", "rule", fmt::format("name={}", rule),
                                "dir=in", "action=allow", "profile=private"};
  if (!ports.empty()) {
    args.push_back("protocol=TCP");
    args.push_back(fmt::format("localport={}", ports));
  } else {
    args.push_back(fmt::format("program={}", program));
  }
  auto r = sys.runCommand("netsh", args);
  if (r.ok) return;
  // netsh says why on its output; when it said nothing, the failure itself is the reason.
  auto said = trimSpace(r.output);
  throw Error(std::string(said.empty() ? trimSpace(r.failure) : said));
}

void RemoveFirewall(System& sys, std::string_view rule) {
  // The result is dropped on purpose: netsh reports a failure when no rule has this name, which is
  // the normal case on a first installation.
  sys.runCommand("netsh", {"advfirewall", "firewall", "delete", "rule", fmt::format("name={}", rule)});
}

}  // namespace sv::platform
