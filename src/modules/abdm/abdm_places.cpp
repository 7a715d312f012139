// The addresses fixed at build time, kept to this file so that changing one rebuilds only it.
#include "modules/abdm/abdm.hpp"

namespace sv::service {

ABDMPlaces builtPlaces() { return {SV_ABDM_RELAY, SV_ABDM_SHARE_LIVE, SV_ABDM_SHARE_SANDBOX}; }

}  // namespace sv::service
