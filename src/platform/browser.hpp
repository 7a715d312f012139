#pragma once
// Finding the browser that turns the web client's screens into PDFs (and opens the local page).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sv::platform {

// SORVANTILE_BROWSER when set, taken as it is; else the first of Edge and then Chrome under the
// folders of ProgramFiles(x86), ProgramFiles and LocalAppData, in that order, that exists as a
// file. Nothing when there is none (outside Windows those folders are not set). `env` gives a
// variable's value, empty when unset.
std::optional<std::string> findBrowser(const std::function<std::string(std::string_view)>& env);

}  // namespace sv::platform
