#include "core/wait.hpp"

#include <condition_variable>
#include <mutex>

namespace sv {

Error endError(const Ctx& ctx) {
  try {
    ctx.check();
  } catch (const Error& e) {
    return e;
  }
  return Error(ErrCanceled);
}

bool sleepFor(const Ctx& ctx, Ctx::Clock::duration d) {
  auto until = Ctx::Clock::now() + d;
  auto deadline = ctx.deadline();
  bool cut = deadline && *deadline < until;
  if (cut) until = *deadline;
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  auto wake = ctx.onCancel([&] {
    std::lock_guard lock(mu);
    cancelled = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  return !cv.wait_until(lock, until, [&] { return cancelled; }) && !cut;
}

}  // namespace sv
