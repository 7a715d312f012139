#pragma once
// A step of a service operation whose failure is reported as what was being done and its cause;
// a refusal passes unchanged, since its sentence is already for staff.

#include <string_view>

#include "core/error.hpp"

namespace sv::service {

template <typename F>
void wrapped(std::string_view what, F&& step) {
  try {
    step();
  } catch (const Error& e) {
    if (isRefusal(e)) throw;
    throw wrap(e, what);
  }
}

}  // namespace sv::service
