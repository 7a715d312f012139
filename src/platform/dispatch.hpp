#pragma once
// How the process was started decides what it does: on Windows it may be the installed service,
// its own installer, uninstaller or browser launcher; everywhere else it serves in the console.

#include <functional>
#include <span>
#include <string_view>

#include "core/log.hpp"

namespace sv {
class Ctx;
}

namespace sv::platform {

// Reads the configuration, builds the application and serves until the context ends; throws the
// first error of configuration, assembly or serving.
using ServeFn = std::function<void(const Ctx&, const Logger&)>;

// True when the process's work is done here (a service run, a verb, the browser, an
// installation); false when the caller is to serve in the console. `args` excludes the program
// name.
bool dispatch(std::span<const std::string_view> args, const ServeFn& serve);

}  // namespace sv::platform
