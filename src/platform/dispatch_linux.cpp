// On systems other than Windows there is no service, installer or browser launcher: the process
// always serves in the console.
#include "platform/dispatch.hpp"

namespace sv::platform {

bool dispatch(std::span<const std::string_view>, const ServeFn&) { return false; }

}  // namespace sv::platform
