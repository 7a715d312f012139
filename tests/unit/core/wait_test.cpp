// Waits bounded by their context: the deadline cuts them short, a cancellation wakes them, and
// each says which ended it.
#include "core/wait.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace sv {
namespace {

using namespace std::chrono_literals;

TEST(SleepFor, EndsWithTheContextAndSaysSo) {
  EXPECT_TRUE(sleepFor(Ctx(), 10ms));
  auto short_lived = Ctx().withTimeout(20ms);
  EXPECT_FALSE(sleepFor(short_lived, 60s));
  EXPECT_TRUE(is(endError(short_lived), ErrDeadlineExceeded));

  auto [ctx, cancel] = Ctx().withCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(sleepFor(ctx, 60s));
  canceller.join();
  EXPECT_TRUE(is(endError(ctx), ErrCanceled));
}

TEST(WaitForEnd, ReturnsWhenTheContextEnds) {
  auto short_lived = Ctx().withTimeout(20ms);
  waitForEnd(short_lived);
  EXPECT_TRUE(short_lived.done());
  auto [ctx, cancel] = Ctx().withCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  waitForEnd(ctx);
  EXPECT_TRUE(ctx.done());
  canceller.join();
}

}  // namespace
}  // namespace sv
