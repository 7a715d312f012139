/*
 * Gives the program's version text its value when this source is compiled.
 */
#include "core/version.hpp"

#ifndef SV_PROGRAM_VERSION
#define SV_PROGRAM_VERSION "2.0.0"
#endif

namespace sv {

const std::string_view ProgramVersion = SV_PROGRAM_VERSION;

}  // namespace sv
