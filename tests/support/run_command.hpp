#pragma once
// The standard output of a shell command and its exit status, for the tests that ask a real
// peer (DCMTK's tools) what it makes of our bytes.

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace sv::test {

struct CommandOutput {
  std::string out;
  int status = -1;  // the exit status; -1 when the command could not run or was killed
};

inline CommandOutput runCommand(const std::string& line) {
  CommandOutput r;
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (std::size_t n; (n = ::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace sv::test
