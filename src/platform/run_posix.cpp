#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "core/wait.hpp"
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

// Starts the program in a process group of its own, both its streams into one new pipe whose
// reading end goes to `out`. Gives its pid, or 0 with exec's errno in `exec_errno` when it could not
// be started (then already reaped).
pid_t spawn(std::string_view program, const std::vector<std::string>& args, Fd& out_read, int& exec_errno) {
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
  out_read.fd = out[0];
  Fd out_write{out[1]};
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
  exec_errno = 0;
  ssize_t got;
  do got = ::read(report_read.fd, &exec_errno, sizeof exec_errno);
  while (got < 0 && errno == EINTR);
  if (got != sizeof exec_errno) return pid;
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

Error notStarted(std::string_view program, int exec_errno) {
  auto why = exec_errno == ENOENT ? std::string(ErrProgramNotFound.text) : std::string(std::strerror(exec_errno));
  return failure(program, why, &ErrProgramNotFound, "");
}

// How a reaped program ended, as the cause of its failure; empty for a clean exit.
std::string endOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "" : fmt::format("exit status {}", WEXITSTATUS(status));
  return fmt::format("killed by signal {}", WTERMSIG(status));
}

}  // namespace

Ran run(const Ctx& ctx, std::string_view program, const std::vector<std::string>& args) {
  Fd out_read;
  int exec_errno = 0;
  pid_t pid = spawn(program, args, out_read, exec_errno);
  if (pid == 0) return Ran{"", notStarted(program, exec_errno)};

  std::string output;
  std::array<char, 16384> buf;
  std::optional<Error> stopped;
  auto stop = [&] {
    ::kill(-pid, SIGKILL);
    stopped = endError(ctx);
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
  auto cause = endOf(status);
  if (cause.empty()) return Ran{std::move(output), std::nullopt};
  return Ran{output, failure(program, cause, nullptr, output)};
}

Child::Child(std::string_view program, const std::vector<std::string>& args,
             std::function<void(std::string_view)> sink) {
  Fd out_read;
  int exec_errno = 0;
  pid_ = spawn(program, args, out_read, exec_errno);
  if (pid_ == 0) throw notStarted(program, exec_errno);
  out_ = std::exchange(out_read.fd, -1);
  reader_ = std::thread([this, sink = std::move(sink)] {
    std::array<char, 4096> buf;
    while (true) {
      ssize_t n = ::read(out_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sink(std::string_view(buf.data(), std::size_t(n)));
    }
    std::lock_guard lock(mu_);
    drained_ = true;
    drained_cv_.notify_all();
  });
}

Child::~Child() {
  bool reaped;
  {
    std::lock_guard lock(mu_);
    reaped = reaped_;
  }
  if (!reaped) {
    kill();
    wait(std::chrono::milliseconds(0));
  }
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

std::optional<Error> Child::wait(std::chrono::milliseconds grace) {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::unique_lock lock(mu_);
    reaped_ = true;
    if (!drained_cv_.wait_for(lock, grace, [&] { return drained_; })) {
      lock.unlock();
      ::kill(-pid_, SIGKILL);  // what it started holds the streams open
    }
  }
  if (reader_.joinable()) reader_.join();
  auto cause = endOf(status);
  if (cause.empty()) return std::nullopt;
  return Error(cause);
}

void Child::kill() {
  std::lock_guard lock(mu_);
  // Once reaped and drained, nothing of the group is left and its number may be another's.
  if (!(reaped_ && drained_)) ::kill(-pid_, SIGKILL);
}

std::string programPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw errorf("finding the running program: {}", ec.message());
  return p.string();
}

void restartInto(const std::string& program) {
  // The arguments as this process was given them, read back from the kernel.
  std::vector<std::string> args{program};
  {
    Fd f{::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC)};
    std::string all;
    std::array<char, 4096> buf;
    ssize_t n = 0;
    while (f.fd >= 0 && (n = ::read(f.fd, buf.data(), buf.size())) > 0) all.append(buf.data(), static_cast<std::size_t>(n));
    if (f.fd < 0 || n < 0) throw errorf("starting the new version: reading the arguments: {}", std::strerror(errno));
    std::size_t at = all.find('\0');  // past the program's own name
    while (at != std::string::npos && at + 1 < all.size()) {
      auto end = all.find('\0', at + 1);
      args.push_back(all.substr(at + 1, end - at - 1));
      at = end;
    }
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(program.c_str(), argv.data());
  throw errorf("starting the new version: {}", std::strerror(errno));
}

}  // namespace sv::platform
