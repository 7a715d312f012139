/*
 * Blocks a thread until a time passes or its context ends; both public sleeps go through
 * sleepUntil, where the cancel callback sets a flag and signals a condition variable. PeerWait
 * uses thread-local state instead, so it takes no lock.
 */
#include "core/wait.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace sv {

Error endError(const Ctx& ctx) {
  try {
    ctx.check();
  } catch (const Error& e) {
    return e;
  }
  return Error(ErrCanceled);
}

namespace {

// Waits until `until` (for ever when none) or the context's cancellation: false when cancelled.
bool sleepUntil(const Ctx& ctx, std::optional<Ctx::Clock::time_point> until) {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  // Declared after the mutex, the condition variable and the flag it refers to, so it is destroyed
  // before them.
  auto wake = ctx.onCancel([&] {
    std::lock_guard lock(mu);
    cancelled = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  if (!until) {
    cv.wait(lock, [&] { return cancelled; });
    return false;
  }
  return !cv.wait_until(lock, *until, [&] { return cancelled; });
}

}  // namespace

bool sleepFor(const Ctx& ctx, Ctx::Clock::duration d) {
  auto until = Ctx::Clock::now() + d;
  auto deadline = ctx.deadline();
  // With d of 10 s and a deadline 3 s away, the sleep lasts 3 s and gives false though nothing
  // cancelled it.
  bool cut = deadline && *deadline < until;
  return sleepUntil(ctx, cut ? *deadline : until) && !cut;
}

void waitForEnd(const Ctx& ctx) { sleepUntil(ctx, ctx.deadline()); }

namespace {
thread_local WaitWatcher* watcher = nullptr;
thread_local bool waiting = false;
}  // namespace

WaitWatcher* watchWaits(WaitWatcher* w) noexcept { return std::exchange(watcher, w); }

// A nested wait finds `waiting` set and keeps a null told_, so its destructor leaves the flag for
// the outermost one to clear.
PeerWait::PeerWait() noexcept : told_(waiting ? nullptr : watcher) {
  if (!told_) return;
  waiting = true;
  told_->waitBegins();
}

PeerWait::~PeerWait() {
  if (!told_) return;
  waiting = false;
  told_->waitEnds();
}

}  // namespace sv
