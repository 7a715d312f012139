#pragma once
// The lab module's route constructors, added to the handler registry by its assembly step.

#include "http/registry.hpp"

namespace sv::http {

void addLabReportsHandlers(Registry& r);
void addQCChartHandlers(Registry& r);
void addQCHandlers(Registry& r);
void addSamplesHandlers(Registry& r);

}  // namespace sv::http
