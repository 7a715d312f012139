#pragma once
// The running program's version. It is defined in an object file of its own (version.cpp), so
// that a program of another version can be linked from the same objects with only that file
// compiled again (SV_PROGRAM_VERSION).

#include <string_view>

namespace sv {

extern const std::string_view ProgramVersion;

}  // namespace sv
