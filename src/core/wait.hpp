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

}  // namespace sv
