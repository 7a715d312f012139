#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "platform/run.hpp"

namespace sv::platform {

namespace {

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string baseName(std::string_view program) {
  return std::filesystem::path(std::string(program)).filename().string();
}

// "<program>: <cause>: <output>", of the cause's kind when it has one.
Error failure(std::string_view program, std::string_view cause, const ErrorKind* kind, const std::string& output) {
  auto text = fmt::format("{}: {}: {}", baseName(program), cause, trimSpace(output));
  return kind ? Error(*kind, std::move(text)) : Error(std::move(text));
}

// The context's end as its error.
Error ended(const Ctx& ctx) {
  try {
    ctx.check();
  } catch (const Error& e) {
    return e;
  }
  return Error(ErrCanceled);
}

}  // namespace

Ran run(const Ctx& ctx, std::string_view program, const std::vector<std::string>& args) {
  std::vector<std::string> words{std::string(program)};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  auto system_fault = [&](std::string_view step) {
    return errorf("{}: {}: {}", baseName(program), step, std::strerror(errno));
  };
  int out[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw system_fault("making a pipe");
  Fd out_read{out[0]}, out_write{out[1]};
  if (::pipe2(report, O_CLOEXEC) != 0) throw system_fault("making a pipe");
  Fd report_read{report[0]}, report_write{report[1]};

  pid_t pid = ::fork();
  if (pid < 0) throw system_fault("starting");
  if (pid == 0) {
    // The child, in a process group of its own so that one kill reaches whatever it starts.
    ::setpgid(0, 0);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::execvp(argv[0], argv.data());
    int e = errno;
    [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // here as well, so that the group exists before any kill below
  out_write.reset();
  report_write.reset();

  // The report pipe closes on a successful exec and carries exec's errno otherwise.
  int exec_errno = 0;
  ssize_t got;
  do got = ::read(report_read.fd, &exec_errno, sizeof exec_errno);
  while (got < 0 && errno == EINTR);
  if (got == sizeof exec_errno) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    auto why = exec_errno == ENOENT ? std::string(ErrProgramNotFound.text) : std::string(std::strerror(exec_errno));
    return Ran{"", failure(program, why, &ErrProgramNotFound, "")};
  }

  std::string output;
  std::array<char, 16384> buf;
  std::optional<Error> stopped;
  auto stop = [&] {
    ::kill(-pid, SIGKILL);
    stopped = ended(ctx);
  };
  while (!stopped) {
    if (ctx.done()) {
      stop();
      break;
    }
    int wait_ms = 100;  // also how soon a cancellation is seen
    if (auto d = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Ctx::Clock::now()).count();
      wait_ms = int(std::clamp<long long>(left + 1, 0, 100));
    }
    pollfd p{out_read.fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r <= 0) continue;
    ssize_t n = ::read(out_read.fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // every writer closed its end: the program is ending
    std::size_t room = MaxRunOutput - std::min(MaxRunOutput, output.size());
    output.append(buf.data(), std::min<std::size_t>(room, std::size_t(n)));
  }

  int status = 0;
  while (true) {
    pid_t w = ::waitpid(pid, &status, stopped ? 0 : WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (w == 0) {
      // A program that closed its outputs but lives on is still bounded by the context.
      if (ctx.done()) stop();
      else ::usleep(10000);
    }
  }
  ::kill(-pid, SIGKILL);  // whatever it left running in its group goes with it

  if (stopped) return Ran{output, failure(program, stopped->message(), stopped->kind(), output)};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ran{std::move(output), std::nullopt};
  auto cause = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                 : fmt::format("killed by signal {}", WTERMSIG(status));
  return Ran{output, failure(program, cause, nullptr, output)};
}

std::string programPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw errorf("finding the running program: {}", ec.message());
  return p.string();
}

}  // namespace sv::platform
