/*
 * Tests a token bucket limiter, both directly and as middleware in front of a small counting
 * route. A bucket belongs to one client address, starts full, loses a token for each allowed call
 * and refills with time. A hand-driven clock makes the refill exact, so the tests can state
 * precisely which call is refused. The eviction tests then fill the limiter with 4096 addresses
 * and check which buckets go when one more arrives.
 */
#include "http/ratelimit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace sv::http {
namespace {

using namespace std::chrono_literals;

// Time stands still until a test moves it, so calls in a row earn no tokens. The field is not
// synchronised, so it must not be advanced while other threads use the limiter.
class FakeClock final : public Clock {
 public:
  Time now() const override { return t; }
  void advance(std::chrono::nanoseconds d) { t += d; }
  Time t = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};
};

// Gives a different address for each i below 65536: 300 becomes 10.1.44.1.
std::string addr(int i) { return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1"; }

// A route behind limiter middlewares, counting the calls that reach its handler.
struct LimitedRoute {
  Handler handler;
  int reached = 0;

  LimitedRoute(std::initializer_list<const Middleware*> chain) {
    // The handler keeps a pointer to this object, so a LimitedRoute must stay where it was built
    // and not be copied or moved.
    Handler h = [this](Request&, Response& res) {
      ++reached;
      res.write("ok");
    };
    // Wrapping starts from the last middleware, so the first one listed ends up outermost and sees
    // the request first.
    for (auto it = std::rbegin(chain); it != std::rend(chain); ++it) h = (**it)(h);
    handler = h;
  }
  Response call(const std::string& ip = "192.0.2.7") {
    Request req;
    req.remoteAddr = ip + ":50000";
    Response res;
    handler(req, res);
    return res;
  }
};

ClientAddress peer() {
  return [](const Request& r) { return r.remoteIP(); };
}

TEST(RateLimit, GeneralRateAllowsSixtyThenRefusesUntilATokenComesBack) {
  auto clock = std::make_shared<FakeClock>();
  config::Config cfg;
  auto general = rateLimit(cfg, GeneralRate, peer(), clock);
  LimitedRoute route{&general};
  for (int i = 0; i < 60; ++i) ASSERT_EQ(route.call().status(), 200) << i;
  auto refused = route.call();
  EXPECT_EQ(refused.status(), 429);
  // The header gives a fixed minute, although at this rate the next token is back after one
  // second.
  EXPECT_EQ(refused.headers.get("Retry-After").value_or(""), "60");
  EXPECT_EQ(refused.body(), "{\"error\":\"Too many attempts from this device. Wait a minute and try again.\"}\n");
  // The refused call never got to the handler.
  EXPECT_EQ(route.reached, 60);
  EXPECT_EQ(route.call("192.0.2.8").status(), 200);  // another device has its own bucket

  clock->advance(1s);
  EXPECT_EQ(route.call().status(), 200);
  EXPECT_EQ(route.call().status(), 429);
  EXPECT_EQ(route.reached, 62);
}

// A token takes six seconds to return. The refusal at 5.9 seconds costs nothing and does not
// restart the wait, so the call at 6.0 seconds succeeds.
TEST(RateLimit, StrictRateAllowsFiveThenOneEverySixSeconds) {
  auto clock = std::make_shared<FakeClock>();
  limiter strict(StrictRate, clock);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(strict.allow("192.0.2.7")) << i;
  EXPECT_FALSE(strict.allow("192.0.2.7"));
  clock->advance(5900ms);
  EXPECT_FALSE(strict.allow("192.0.2.7"));
  clock->advance(100ms);
  EXPECT_TRUE(strict.allow("192.0.2.7"));
  EXPECT_FALSE(strict.allow("192.0.2.7"));
}

TEST(RateLimit, StrictLimitersAreSeparateAndEachRequestAlsoTakesAGeneralToken) {
  auto clock = std::make_shared<FakeClock>();
  config::Config cfg;
  auto general = rateLimit(cfg, GeneralRate, peer(), clock);
  auto signinLimit = rateLimit(cfg, StrictRate, peer(), clock);
  auto resetLimit = rateLimit(cfg, StrictRate, peer(), clock);
  LimitedRoute signin{&general, &signinLimit}, reset{&general, &resetLimit}, other{&general};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(signin.call().status(), 200);
    EXPECT_EQ(reset.call().status(), 200);
  }
  EXPECT_EQ(signin.call().status(), 429);  // strict refusal; it took a general token first
  // The general bucket has paid for 5 sign-ins, 5 resets and the refused sign-in, so 60 - 11 = 49
  // tokens are left.
  for (int i = 0; i < 49; ++i) ASSERT_EQ(other.call().status(), 200) << i;
  EXPECT_EQ(other.call().status(), 429);
  EXPECT_EQ(signin.reached + reset.reached, 10);
}

TEST(RateLimit, SwitchedOffNeverRefuses) {
  config::Config cfg;
  cfg.RateLimitOff = true;
  bool asked = false;
  auto strict = rateLimit(cfg, StrictRate, [&](const Request&) {
    asked = true;
    return std::string("192.0.2.7");
  });
  LimitedRoute signin{&strict};
  for (int i = 0; i < 100; ++i) ASSERT_EQ(signin.call().status(), 200);
  EXPECT_EQ(signin.reached, 100);
  // When limiting is off the client address is not even looked up.
  EXPECT_FALSE(asked);
}

TEST(RateLimit, AClockSteppedBackDoesNotLockClientsOut) {
  auto clock = std::make_shared<FakeClock>();
  limiter l(GeneralRate, clock);
  for (int i = 0; i < 60; ++i) l.allow("192.0.2.7");
  clock->advance(-1h);
  EXPECT_FALSE(l.allow("192.0.2.7"));
  // The clock ends one second after the tokens were spent, so one token is due.
  clock->advance(1h + 1s);
  EXPECT_TRUE(l.allow("192.0.2.7"));
}

// The threads make 400 attempts on 60 tokens with the clock standing still. Exactly 60 successes
// mean that checking and taking a token is one atomic step.
TEST(RateLimit, OneBucketUnderConcurrentRequestsGivesExactlyItsBurst) {
  auto clock = std::make_shared<FakeClock>();
  limiter l(GeneralRate, clock);
  std::atomic<int> allowed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (l.allow("192.0.2.7")) ++allowed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed, 60);
}

// A full bucket behaves just like a new one, so dropping it loses nothing. Here the newcomer's
// arrival clears out all 4096 and leaves only its own.
TEST(RateLimitEviction, BucketsBackToFullGoFirst) {
  auto clock = std::make_shared<FakeClock>();
  limiter l(GeneralRate, clock);
  for (int i = 0; i < 4096; ++i) l.allow(addr(i));
  clock->advance(2s);  // each is back to 60
  EXPECT_TRUE(l.allow("192.0.2.7"));
  EXPECT_EQ(l.size(), 1u);
}

TEST(RateLimitEviction, FullBucketsGoBeforeAnyRecentlyUsedOne) {
  auto clock = std::make_shared<FakeClock>();
  limiter l(rate{10s, 1}, clock);
  for (int i = 0; i < 100; ++i) l.allow(addr(i));
  clock->advance(10s);  // these hundred are full again
  for (int i = 100; i < 4096; ++i) l.allow(addr(i));
  EXPECT_TRUE(l.allow("192.0.2.7"));
  // The 100 full buckets go, the 3996 empty ones stay, and the newcomer makes 3997.
  EXPECT_EQ(l.size(), 3997u);
  EXPECT_FALSE(l.allow(addr(100)));  // the oldest empty bucket was kept
}

TEST(RateLimitEviction, WithNoFullBucketTheLeastRecentlyUsedGoAndTheRestStay) {
  auto clock = std::make_shared<FakeClock>();
  limiter l(rate{1h, 1}, clock);
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(l.allow(addr(i)));
  // Even a refused call counts as use and moves the bucket to the recent end.
  EXPECT_FALSE(l.allow(addr(0)));  // used again: now the most recent
  EXPECT_TRUE(l.allow("192.0.2.7"));
  EXPECT_EQ(l.size(), limiter::EvictTo + 1);
  // Still empty, so still held: a flood of new addresses refilled nobody.
  EXPECT_FALSE(l.allow(addr(0)));
  EXPECT_FALSE(l.allow(addr(4095)));
  // The survivors are addr(0) and the EvictTo - 1 addresses used last, so this is the oldest one
  // kept. The address just before it, tested at the end, is the newest one dropped.
  EXPECT_FALSE(l.allow(addr(4096 - int(limiter::EvictTo) + 1)));
  EXPECT_FALSE(l.allow("192.0.2.7"));
  // The least recently used were dropped and start again full.
  EXPECT_TRUE(l.allow(addr(1)));
  EXPECT_TRUE(l.allow(addr(4096 - int(limiter::EvictTo))));
}

}  // namespace
}  // namespace sv::http
