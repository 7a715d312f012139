/*
 * Tells whether set-up is finished from one stored setting: absent or blank means unfinished, and
 * no other field is filled.
 */
#include "modules/identity/setup.hpp"

#include "core/text.hpp"
#include "store/settings.hpp"

namespace sv::service {

SetupState SettingsSetup::State(const Ctx& ctx) const {
  try {
    auto v = store::getSetting(ctx, *db_, "setup.completed");
    return {v && !trimSpace(*v).empty()};
  } catch (const Error& e) {
    throw wrap(e, "reading the set-up's state");
  }
}

}  // namespace sv::service
