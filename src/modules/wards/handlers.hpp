#pragma once
// The wards module's route constructors, added to the handler registry by its assembly step.

#include "http/registry.hpp"

namespace sv::http {

void addWardsHandlers(Registry& r);
void addStaysHandlers(Registry& r);
void addActionsHandlers(Registry& r);
void addBoardHandlers(Registry& r);

// Adds to the signed-in profile whether the clinic has wards.
void addWardsProfile(Deps& deps);

}  // namespace sv::http
