#pragma once
// The identity module's route constructors, added to the handler registry by its assembly step.

#include "http/registry.hpp"

namespace sv::http {

void addAuthHandlers(Registry& r);
void addResetHandlers(Registry& r);
void addRolesHandlers(Registry& r);
void addStaffHandlers(Registry& r);

}  // namespace sv::http
