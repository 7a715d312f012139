#pragma once
// What a process started on Windows does, decided from its command line and from how it was
// started: run as the installed service, act as its own installer, uninstaller or browser
// launcher, or leave the serving to the console run.

#include <span>
#include <string_view>

#include "platform/dispatch.hpp"

namespace sv::platform {

class System;

// True when the process's work is done here (a service run, a verb, the browser, an
// installation); false when the console run is to serve. `args` excludes the program name.
bool platform(System& sys, std::span<const std::string_view> args, const ServeFn& serve);

// A developer run: the working folder is a source checkout, or SORVANTILE_DATA_DIR or
// SORVANTILE_ADDR is set to anything (blanks count).
bool developing(const System& sys);

// Runs the service around `serve`, logging to sorvantile.log in the data folder, and makes sure
// SumatraPDF stands beside the running program before the service starts.
void runService(System& sys, const ServeFn& serve);

}  // namespace sv::platform
