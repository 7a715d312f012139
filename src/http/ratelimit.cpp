#include "http/ratelimit.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

#include "http/respond.hpp"

namespace sv::http {

namespace {

struct bucket {
  std::string address;
  double tokens;
  Time seen;
};

}  // namespace

struct limiter::State {
  rate r;
  double everySeconds;
  std::shared_ptr<const Clock> clock;
  mutable std::mutex mu;
  // Most recently used first; the map's keys view the addresses held in the list's nodes,
  // which never move.
  std::list<bucket> lru;
  std::unordered_map<std::string_view, std::list<bucket>::iterator> buckets;

  // The bucket's level at `now`. A clock stepped back counts as no time passed: a negative
  // refill would lock clients out for as long as the step.
  double refilled(const bucket& b, Time now) const {
    double elapsed = std::max(0.0, std::chrono::duration<double>(now - b.seen).count());
    return b.tokens + elapsed / everySeconds;
  }

  void drop(std::list<bucket>::iterator it) {
    buckets.erase(std::string_view(it->address));
    lru.erase(it);
  }
};

limiter::limiter(rate r, std::shared_ptr<const Clock> clock) : s_(std::make_unique<State>()) {
  s_->r = r;
  s_->everySeconds = std::chrono::duration<double>(r.every).count();
  s_->clock = clock ? std::move(clock) : std::make_shared<SystemClock>();
  s_->buckets.reserve(MaxBuckets);
}

limiter::~limiter() = default;

std::size_t limiter::size() const {
  std::lock_guard lock(s_->mu);
  return s_->lru.size();
}

// Called under the lock when a new address finds the map full. A full bucket is
// indistinguishable from a new one, so dropping it loses nothing; only when that frees no room
// do the least recently used buckets go, and then enough of them to leave room for many.
void limiter::evict(Time now) {
  auto& s = *s_;
  for (auto it = s.lru.begin(); it != s.lru.end();) {
    auto next = std::next(it);
    if (s.refilled(*it, now) >= s.r.burst) s.drop(it);
    it = next;
  }
  if (s.lru.size() < MaxBuckets) return;
  while (s.lru.size() > EvictTo) s.drop(std::prev(s.lru.end()));
}

bool limiter::allow(std::string_view address) {
  auto& s = *s_;
  std::lock_guard lock(s.mu);
  Time now = s.clock->now();
  bucket* b;
  if (auto found = s.buckets.find(address); found != s.buckets.end()) {
    s.lru.splice(s.lru.begin(), s.lru, found->second);
    b = &*found->second;
  } else {
    if (s.lru.size() >= MaxBuckets) evict(now);
    s.lru.push_front(bucket{std::string(address), s.r.burst, now});
    s.buckets.emplace(std::string_view(s.lru.front().address), s.lru.begin());
    b = &s.lru.front();
  }
  b->tokens = std::min(s.r.burst, s.refilled(*b, now));
  b->seen = now;
  if (b->tokens < 1) return false;
  b->tokens -= 1;
  return true;
}

Middleware rateLimit(const config::Config& config, rate r, ClientAddress clientIP, std::shared_ptr<const Clock> clock) {
  if (config.RateLimitOff) return [](Handler next) { return next; };
  auto lim = std::make_shared<limiter>(r, std::move(clock));
  return [lim, clientIP = std::move(clientIP)](Handler next) -> Handler {
    return [lim, clientIP, next = std::move(next)](Request& req, Response& res) {
      if (!lim->allow(clientIP(req))) {
        res.headers.set("Retry-After", "60");
        writeError(res, 429, "Too many attempts from this device. Wait a minute and try again.");
        return;
      }
      next(req, res);
    };
  };
}

}  // namespace sv::http
