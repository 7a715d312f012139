#pragma once
// The clock the background loops run on: the current time and a wait that ends at a moment or
// when the run context ends, whichever comes first. Tests give a clock they move by hand.

#include <chrono>

#include "core/time.hpp"

namespace sv {
class Ctx;
}

namespace sv::app {

class LoopClock : public Clock {
 public:
  // Waits until now() reaches `until` (returns at once when it already has); false when the
  // context ended first.
  virtual bool sleepUntil(const Ctx& ctx, Time until) const = 0;
};

// The system's clock, waiting on a real timer.
const LoopClock& systemLoopClock();

// When a fixed-period loop runs its next pass: periods count from the loop's start, and ticks
// that fell during a long pass are not made up (one of them waits, so the next pass starts at
// once). `start` is the loop's start, `now` the moment a waiting tick was taken.
Time nextTick(Time start, Time now, std::chrono::nanoseconds period);

}  // namespace sv::app
