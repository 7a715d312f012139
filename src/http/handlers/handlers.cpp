#include "http/handlers/handlers.hpp"

namespace sv::http {

const Registry& handlerRegistry() {
  static const Registry registry = [] {
    Registry r;
    addFrameHandlers(r);
    addFeedHandlers(r);
    addPWAHandlers(r);
    addAuthHandlers(r);
    addStaffHandlers(r);
    addRolesHandlers(r);
    addResetHandlers(r);
    return r;
  }();
  return registry;
}

}  // namespace sv::http
