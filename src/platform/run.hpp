#pragma once
// One run of a program to its end, its standard output and standard error collected together,
// under a context: when the context ends, the program and everything it started are killed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace sv {
class Ctx;
}

namespace sv::platform {

// The program could not be found (or not started) at all.
inline const ErrorKind ErrProgramNotFound{"executable file not found"};

// What a run left: the collected output, and its failure when it had one ("lp: exit status 1:
// <output trimmed>"). Output past MaxRunOutput is read and dropped, so a chatty program cannot
// hold the server's memory.
struct Ran {
  std::string output;
  std::optional<Error> error;
};

inline constexpr std::size_t MaxRunOutput = 1 << 20;

// Runs `program` (looked up on PATH when it has no slash) with the arguments, in a process group
// of its own. Failures are worded "<base name>: <cause>: <trimmed output>"; the cause is
// ErrProgramNotFound, "exit status N", "killed by signal N", or the context's own error when the
// context ended the run.
Ran run(const Ctx& ctx, std::string_view program, const std::vector<std::string>& args);

// The running program file's absolute path; throws when it cannot be found.
std::string programPath();

}  // namespace sv::platform
