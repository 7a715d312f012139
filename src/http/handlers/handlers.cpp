#include "http/handlers/handlers.hpp"

namespace sv::http {

const Registry& handlerRegistry() {
  static const Registry registry = [] {
    Registry r;
    addFrameHandlers(r);
    return r;
  }();
  return registry;
}

}  // namespace sv::http
