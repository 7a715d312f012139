#pragma once
// The documents module's route constructors, added to the handler registry by its assembly step.

#include "http/registry.hpp"

namespace sv::http {

void addBrandingHandlers(Registry& r);
void addPWAHandlers(Registry& r);
void addTemplatesHandlers(Registry& r);

}  // namespace sv::http
