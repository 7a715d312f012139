#pragma once
// The ABDM module's route constructors, added to the handler registry by its assembly step.

#include "http/registry.hpp"

namespace sv::http {

void addABDMSettingsHandlers(Registry& r);
void addABHAHandlers(Registry& r);

}  // namespace sv::http
