#pragma once
// The clinic edition installs itself on Windows: the program copies itself under Program Files,
// puts SumatraPDF beside itself, brings over the records of an earlier console run, registers
// and starts the service, lets the clinic network in through the firewall and opens the browser.
// Every step is told on the console so that a staff member can follow it.

#include <chrono>
#include <exception>
#include <span>
#include <string>
#include <string_view>

namespace sv::platform {

class System;

inline constexpr std::string_view ServiceName = "Sorvantile";
inline constexpr std::string_view ServiceDisplayName = "Sorvantile clinic management";
inline constexpr std::string_view ServiceDescription =
    "Runs the clinic's records and serves them to the clinic network.";
inline constexpr std::string_view InstalledProgram = "sorvantile.exe";
inline constexpr std::string_view ServiceAddr = "SORVANTILE_ADDR=0.0.0.0:8080";
inline constexpr std::string_view FirewallRule = "Sorvantile LAN";
inline constexpr std::string_view FirewallPorts = "8080,8443";
inline constexpr std::string_view HealthAddress = "http://localhost:8080/api/health";
inline constexpr std::string_view LocalAddress = "http://localhost:8080";
inline constexpr std::string_view ServiceLog = "sorvantile.log";
inline constexpr std::string_view DatabaseFile = "sorvantile.db";
inline constexpr std::string_view SupportEmail = "support@halvorin.in";

// The process-wide quiet flag: set once by the dispatcher before a verb runs, read by the
// installer's last steps and by `finish`.
void setQuiet(bool quiet);
bool quiet();

// The program folder (<Program Files>\Sorvantile) and the service's data folder
// (<ProgramData>\Sorvantile).
std::string programFolder(const System& sys);
std::string serviceDataDir(const System& sys);

// Installs or re-installs the service; `flags` are the arguments after the verb ("--no-lan").
void install(System& sys, std::span<const std::string_view> flags);
// Removes the service and the firewall rule and, when asked, the clinic's records.
void uninstall(System& sys, bool deleteRecords);
// Ends the console part of an install or uninstall: `error` is its failure, or null.
void finish(System& sys, const std::exception* error);

// The data folder of an earlier console run whose records are to be brought over, or empty.
std::string oldDataDir(System& sys);
// Whether the server answered its health address with 200 within `limit`.
bool waitHealthy(System& sys, std::chrono::milliseconds limit);
// Opens the address in Edge when that is the browser printing uses, else in the default browser.
void openBrowser(System& sys, const std::string& address);

// Replaces the inbound firewall rule of that name: for the TCP `ports` ("8080,8443") when given,
// else for the program. A failure's text is what netsh said.
void Firewall(System& sys, std::string_view rule, std::string_view program, std::string_view ports);
// Removes the rule of that name; a missing rule is no failure.
void RemoveFirewall(System& sys, std::string_view rule);

// Whether a flag is among the arguments after the verb, in any letter case.
bool hasFlag(std::span<const std::string_view> flags, std::string_view flag);

}  // namespace sv::platform
