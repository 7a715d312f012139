#pragma once
// The pharmacy module's route constructors, added to the handler registry by its assembly step.

#include "http/registry.hpp"

namespace sv::http {

void addDispensingHandlers(Registry& r);
void addPharmacyHandlers(Registry& r);

}  // namespace sv::http
