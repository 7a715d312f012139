#pragma once
// The billing module's route constructors, added to the handler registry by its assembly step.

#include <memory>

#include "http/registry.hpp"

namespace sv::service {
class Billing;
}

namespace sv::http {

void addBillingHandlers(Registry& r);
void addPackagesHandlers(Registry& r);
void addRateCardHandlers(Registry& r);
void addRefundsHandlers(Registry& r);
void addUPIHandlers(Registry& r);

class ProfileSources;
// The signed-in profile's sources with the tills' receipt formats from billing.
std::shared_ptr<const ProfileSources> billingProfile(const service::Billing& billing);

}  // namespace sv::http
