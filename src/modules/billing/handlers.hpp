#pragma once
// The billing module's route constructors, added to the handler registry by its assembly step.

#include "http/registry.hpp"

namespace sv::http {

void addBillingHandlers(Registry& r);
void addPackagesHandlers(Registry& r);
void addRateCardHandlers(Registry& r);
void addRefundsHandlers(Registry& r);
void addUPIHandlers(Registry& r);

// Adds the tills' receipt formats to the signed-in profile.
void addBillingProfile(Deps& deps);

}  // namespace sv::http
