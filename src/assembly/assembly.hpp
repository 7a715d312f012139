#pragma once
// What a module's assembly step is given: the frame's objects, the handlers' record it fills with
// its services, and the ports it takes over from the stand-ins. What it builds it makes through
// the assembly, which keeps it for as long as the application runs.
//
// Modules are assembled in the order of the module list, each after the modules it uses, so a
// step finds in `deps` every service of the modules it declared.

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "assembly/ports.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "http/deps.hpp"

namespace sv::app {

struct Assembly {
  const config::Config& config;
  store::DB& db;
  realtime::Hub& hub;
  auth::Service& auth;
  const Clock& clock;
  Logger log;
  http::Deps& deps;
  Ports& ports;
  // The public key that program update packages must be signed with (standard base64).
  std::string_view updateKey;

  // Builds a T kept until the application closes, released newest first.
  template <typename T, typename... Args>
  T& make(Args&&... args) {
    auto made = std::make_shared<T>(std::forward<Args>(args)...);
    T& out = *made;
    kept.push_back(std::move(made));
    return out;
  }
  std::vector<std::shared_ptr<void>> kept;
};

// The service a module declared it uses; a module assembled out of order is a programming fault
// that stops the start.
template <typename T>
T& built(T* service, const char* name) {
  if (!service) throw Error(std::string("the assembly needs ") + name + " before this module");
  return *service;
}

}  // namespace sv::app
