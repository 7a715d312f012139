#pragma once
// One run of a program to its end, its standard output and standard error collected together,
// under a context: when the context ends, the program and everything it started are killed.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// A program left running, in a process group of its own: its standard output and standard error
// are handed to the sink as they come, from a thread of its own. Destroying it kills the group and
// reaps the program.
class Child {
 public:
  // Throws the reason the program could not be started (ErrProgramNotFound for a missing one).
  Child(std::string_view program, const std::vector<std::string>& args, std::function<void(std::string_view)> sink);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Blocks until the program has ended, then lets its output drain for at most `grace` (programs
  // it started may hold the streams open; they are killed then). Its failure ("exit status N",
  // "killed by signal N"), or nothing after a clean exit. Called once.
  std::optional<Error> wait(std::chrono::milliseconds grace);
  // Kills the whole group; harmless once the program has ended.
  void kill();

 private:
  int pid_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable drained_cv_;
  bool drained_ = false;
  bool reaped_ = false;
};

// The running program file's absolute path; throws when it cannot be found.
std::string programPath();

// Replaces the running process by `program` with the same arguments, keeping the process id that
// a service manager follows. Returns only by throwing "starting the new version: %w".
void restartInto(const std::string& program);

}  // namespace sv::platform
