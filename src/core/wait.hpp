#pragma once
// Waits bounded by a context: its deadline cuts them short and its cancellation wakes them.

#include "core/ctx.hpp"
#include "core/error.hpp"

namespace sv {

// The context's end as its error, for a wait it cut short: ErrDeadlineExceeded once the deadline
// has passed, else ErrCanceled.
Error endError(const Ctx& ctx);

// Sleeps for `d`, or until the context ends when that comes first: false then.
bool sleepFor(const Ctx& ctx, Ctx::Clock::duration d);

// Blocks until the context is cancelled or its deadline passes.
void waitForEnd(const Ctx& ctx);

// Told when the thread it watches starts and stops waiting on a peer (a database's socket), so
// that whoever runs the thread's jobs (the worker pool) can let another job use the core meanwhile.
class WaitWatcher {
 public:
  virtual void waitBegins() noexcept = 0;
  virtual void waitEnds() noexcept = 0;

 protected:
  ~WaitWatcher() = default;
};

// Sets the calling thread's watcher (nullptr: none) and returns the one it had.
WaitWatcher* watchWaits(WaitWatcher* watcher) noexcept;

// The calling thread waits on a peer for as long as this lives; a wait inside another counts once.
class PeerWait {
 public:
  PeerWait() noexcept;
  ~PeerWait();
  PeerWait(const PeerWait&) = delete;
  PeerWait& operator=(const PeerWait&) = delete;

 private:
  WaitWatcher* told_;  // the watcher told that the wait began, if any
};

}  // namespace sv
