// The process entry: "terms" prints the terms of use and the privacy notice; on Windows the
// platform dispatcher may run the service or a verb instead; otherwise the process serves in the
// console until an interrupt or terminate signal.
#ifndef _WIN32
#include <pthread.h>
#else
#include <fcntl.h>
#include <io.h>
#endif
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/ctx.hpp"
#include "core/log.hpp"
#include "domain/terms.hpp"
#include "platform/dispatch.hpp"

namespace {

using namespace sv;

void writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Interrupt and terminate cancel the run context.
#ifndef _WIN32
// The signals are blocked in every thread (threads inherit the mask) and taken by one watcher,
// so no handler runs at an awkward moment.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void()> cancel) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this, cancel = std::move(cancel)] {
      int sig = 0;
      sigwait(&set_, &sig);
      if (!stopping_.load()) cancel();
    });
  }
  // Stops listening: the watcher is woken with a signal of its set sent to it alone.
  ~SignalWatcher() {
    stopping_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  sigset_t set_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};
#else
// A console's Ctrl+C arrives as SIGINT on a thread of its own; the handler only raises a flag
// that the watcher looks at.
std::atomic<bool> signalled{false};
extern "C" void onSignal(int) { signalled.store(true); }

class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void()> cancel) {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    thread_ = std::thread([this, cancel = std::move(cancel)] {
      while (!stopping_.load()) {
        if (signalled.load()) {
          cancel();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~SignalWatcher() {
    stopping_.store(true);
    thread_.join();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
  }

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // A long list takes a few megabytes to read and answer. By default glibc hands such memory back
  // to the kernel once the request frees it, and the next request faults every page in again.
  // Each arena keeps up to 16 MiB free instead, and only blocks over 4 MiB are mapped apart.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // Only the exact word, and only first: "Terms" or a later "terms" serves like any other text.
  if (!args.empty() && args[0] == "terms") {
#ifdef _WIN32
    _setmode(1, _O_BINARY);  // the text carries its own CR LF; text mode would double the CR
#endif
    writeAll(domain::TermsPrintout());
    return 0;
  }

  platform::ServeFn serve = [](const Ctx& ctx, const Logger& log) { app::serve(ctx, log); };
  if (platform::dispatch(args, serve)) return 0;

  Logger log(Level::Info);
  auto [run, cancel] = Ctx().withCancel();
  {
    SignalWatcher signals(cancel);
    try {
      serve(run, log);
    } catch (const std::exception& e) {
      log.error("Sorvantile could not start", {{"error", e}});
      std::fflush(stdout);
      std::_Exit(1);  // at once: nothing more is cleaned up
    }
  }
  return 0;
}
