#pragma once
// The setup module's route constructors, added to the handler registry by its assembly step.

#include "http/registry.hpp"

namespace sv::http {

void addSetupHandlers(Registry& r);
void addSignUpHandlers(Registry& r);
void addCheckinHandlers(Registry& r);
void addBackupHandlers(Registry& r);
void addRestoreHandlers(Registry& r);
void addUpdateHandlers(Registry& r);

}  // namespace sv::http
