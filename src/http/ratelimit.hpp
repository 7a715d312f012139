#pragma once
// Token buckets per client address for the routes anyone can reach without signing in, so that
// one device can neither flood the server nor guess passwords quickly.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/time.hpp"
#include "http/message.hpp"

namespace sv::http {

// One token comes back every `every`; a bucket holds at most `burst` tokens, and a new client
// starts with a full one.
struct rate {
  std::chrono::nanoseconds every;
  double burst;
};

// Every public route shares one limiter of this rate.
inline constexpr rate GeneralRate{std::chrono::seconds(1), 60};
// Sign-in, clinic registration, forgotten and reset password each have one of their own.
inline constexpr rate StrictRate{std::chrono::seconds(6), 5};

// The buckets of one rate, keyed by client address, under a lock of their own. The map is
// bounded: when a new address finds it full, buckets that have refilled completely go first
// (they behave exactly like new ones), then the least recently used. It is never emptied as a
// whole, which would hand a flood of fresh addresses a way to refill everyone's bucket.
class limiter {
 public:
  static constexpr std::size_t MaxBuckets = 4096;
  // What least-recently-used eviction brings the map down to, so that it runs once per many
  // new addresses rather than on each.
  static constexpr std::size_t EvictTo = MaxBuckets / 8 * 7;

  // The clock defaults to the system clock.
  explicit limiter(rate r, std::shared_ptr<const Clock> clock = nullptr);
  ~limiter();
  limiter(const limiter&) = delete;
  limiter& operator=(const limiter&) = delete;

  // Takes a token for the address when it has one.
  bool allow(std::string_view address);
  // The number of buckets held.
  std::size_t size() const;

 private:
  struct State;
  void evict(Time now);
  std::unique_ptr<State> s_;
};

// Gives a request's client address (clientIP with the process's trusted proxies).
using ClientAddress = std::function<std::string(const Request&)>;

// A middleware with a limiter of its own, made now: every handler it wraps shares it. A request
// whose address has no token left gets Retry-After "60" and 429; its handler does not run. With
// the limits switched off (RateLimitOff) the handler is returned unchanged.
Middleware rateLimit(const config::Config& config, rate r, ClientAddress clientIP,
                     std::shared_ptr<const Clock> clock = nullptr);

}  // namespace sv::http
