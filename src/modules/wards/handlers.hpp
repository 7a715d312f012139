#pragma once
// The wards module's route constructors, added to the handler registry by its assembly step.

#include <memory>

#include "http/registry.hpp"

namespace sv::service {
class Wards;
}

namespace sv::http {

void addWardsHandlers(Registry& r);
void addStaysHandlers(Registry& r);
void addActionsHandlers(Registry& r);
void addBoardHandlers(Registry& r);

class ProfileSources;
// The signed-in profile's sources of the modules before, with whether the clinic has wards from
// the wards.
std::shared_ptr<const ProfileSources> wardsProfile(std::shared_ptr<const ProfileSources> before,
                                                   const service::Wards& wards);

}  // namespace sv::http
