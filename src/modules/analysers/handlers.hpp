#pragma once
// The analysers module's route constructors, added to the handler registry by its assembly step.

#include "http/registry.hpp"

namespace sv::http {

void addAnalysersHandlers(Registry& r);
void addRunsHandlers(Registry& r);
void addTrafficHandlers(Registry& r);

}  // namespace sv::http
