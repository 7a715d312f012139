#pragma once
// One step of a report or a figure: its failure is told as the step's sentence around the cause.

#include <exception>
#include <string_view>

#include "core/error.hpp"

namespace sv::service {

template <class F>
auto step(std::string_view what, F&& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    throw wrapf(e, "{}", what);
  }
}

}  // namespace sv::service
