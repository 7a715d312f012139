#include "http/handlers/handlers.hpp"

namespace sv::http {

const Registry& handlerRegistry() {
  static const Registry registry = [] {
    Registry r;
    addFrameHandlers(r);
    addFeedHandlers(r);
    addPWAHandlers(r);
    addAuthHandlers(r);
    return r;
  }();
  return registry;
}

}  // namespace sv::http
