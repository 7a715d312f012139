// On Windows the process may be the installed service, its own installer, uninstaller or
// browser launcher; dispatcher.cpp decides, over the computer's System.
#include <windows.h>

#include "platform/dispatch.hpp"
#include "platform/dispatcher.hpp"
#include "platform/system_windows.hpp"

namespace sv::platform {

bool dispatch(std::span<const std::string_view> args, const ServeFn& serve) {
  // The installer's lines carry "·", "—" and "…": the console is to read them as UTF-8.
  ::SetConsoleOutputCP(CP_UTF8);
  return platform(windowsSystem(), args, serve);
}

}  // namespace sv::platform
