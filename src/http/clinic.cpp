#include "http/clinic.hpp"

#include "core/error.hpp"

namespace sv::http {

Middleware withClinic(const Deps& deps) {
  if (deps.Config.Edition == config::Edition::SaaS)
    throw Error("the hosted edition's clinic binding is not built yet");
  return [](Handler next) { return next; };
}

}  // namespace sv::http
