#pragma once
// Names what was being done on a failure of one step: "reading the bill: <cause>". A refusal and
// a missing record pass unchanged, so that their sentences and statuses reach the desk as they are.

#include <string_view>

#include "core/error.hpp"

namespace sv::service {

template <typename F>
void wrapped(std::string_view what, F&& step) {
  try {
    step();
  } catch (const Error& e) {
    if (isRefusal(e) || is(e, ErrNotFound)) throw;
    throw wrap(e, what);
  }
}

}  // namespace sv::service
