#pragma once
// The error of one call, or "" when it went.

#include <exception>
#include <string>

namespace sv::test {

template <typename F>
std::string failure(F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace sv::test
