#pragma once
// The records module's route constructors, added to the handler registry by its assembly step.

#include "http/registry.hpp"

namespace sv::http {

void addReadsHandlers(Registry& r);
void addViewerHandlers(Registry& r);
void addAuditHandlers(Registry& r);

}  // namespace sv::http
