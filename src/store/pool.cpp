/*
 * Lends database connections to callers up to a limit, queues callers when none is free, and
 * closes connections that are too old, idle too long or marked bad. A caller goes through acquire
 * and take, which reuse an idle connection, open one through openNew or wait in line; the lease's
 * release then hands the connection to the first waiter, keeps it idle or closes it. Counts,
 * limits, idle list and queue sit in one State under one mutex, shared by the Pool and its leases.
 * Connecting, pinging and closing happen outside that mutex, so that a slow database does not hold
 * up other callers.
 */
#include "store/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ctx.hpp"
#include "core/error.hpp"

namespace sv::store {

using steady = std::chrono::steady_clock;

struct Pool::Entry {
  std::unique_ptr<driver::Conn> conn;
  steady::time_point created;
  steady::time_point returned;
};

namespace {

// One caller in line. The giver either hands it a connection or lets it open a new one (the
// open count already includes it); both happen under the pool's lock.
struct Waiter {
  std::condition_variable cv;
  // Holds a Pool::Entry*, untyped because that type is private to Pool; take casts it back. The
  // connection already counts as in use when this is set.
  void* got = nullptr;
  bool mayOpen = false;
};

Error closedError() { return Error(ErrUnavailable, "sql: database is closed"); }

}  // namespace

struct Pool::State {
  std::unique_ptr<driver::Connector> connector;
  mutable std::mutex mu;
  PoolLimits lim;
  // A slot is counted before connecting starts, so two callers opening at the same moment cannot
  // pass maxOpen together.
  int open = 0;
  int inUse = 0;
  std::vector<Entry*> idle;  // owned; the most recently given back last
  std::deque<std::shared_ptr<Waiter>> waiters;
  bool closed = false;
  std::uint64_t waitCount = 0;
  std::uint64_t closedCount = 0;
  std::condition_variable cleanerCv;
  std::thread cleaner;

  ~State() {
    for (auto* e : idle) delete e;
  }

  bool lifeOver(const Entry* e, steady::time_point now) const {
    return lim.maxLifetime > steady::duration::zero() && now - e->created >= lim.maxLifetime;
  }
  // A connection past its lifetime is over here too, however short its idle time. With maxIdleTime
  // at 60 s, one given back exactly 60 s ago is over; a limit of zero switches its test off.
  bool idleOver(const Entry* e, steady::time_point now) const {
    return lifeOver(e, now) || (lim.maxIdleTime > steady::duration::zero() && now - e->returned >= lim.maxIdleTime);
  }
  bool roomToOpen() const { return lim.maxOpen <= 0 || open < lim.maxOpen; }

  // Lets waiters open connections while there is room. Under the lock.
  void passSlots() {
    while (!waiters.empty() && !closed && roomToOpen()) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      w->mayOpen = true;
      // Counted on the waiter's behalf, as it may wake much later and the room must not be given
      // away twice. With maxOpen 5, open 3 and four waiters, two are let through and two stay in
      // line.
      ++open;
      w->cv.notify_one();
    }
  }

  // Moves idle connections beyond the idle limit to `out`. Under the lock.
  void trimIdle(std::vector<std::unique_ptr<Entry>>& out) {
    while (static_cast<int>(idle.size()) > std::max(lim.maxIdle, 0)) {
      // The front has been idle longest. Callers declare `out` before their lock, so these
      // connections close after the unlock.
      out.emplace_back(idle.front());
      idle.erase(idle.begin());
      --open;
      ++closedCount;
    }
    passSlots();
  }

  void ensureCleaner(const std::shared_ptr<State>& self) {
    bool needed = lim.maxLifetime > steady::duration::zero() || lim.maxIdleTime > steady::duration::zero();
    // The thread gets a bare pointer, as a shared one would keep the State alive by itself. The
    // pointer stays valid because close() joins the thread before the Pool drops its reference.
    if (needed && !cleaner.joinable() && !closed) cleaner = std::thread([s = self.get()] { s->clean(); });
    // A cleaner already asleep must work out its wake time again from the new limits.
    cleanerCv.notify_all();
  }

  void clean() {
    std::unique_lock lk(mu);
    while (!closed) {
      auto now = steady::now();
      std::vector<std::unique_ptr<Entry>> expired;
      std::erase_if(idle, [&](Entry* e) {
        if (!idleOver(e, now)) return false;
        expired.emplace_back(e);
        --open;
        ++closedCount;
        return true;
      });
      passSlots();
      // Wake at the first expiry among the idle connections, and at least now and then so that
      // connections given back meanwhile are looked at.
      steady::duration every = steady::duration::max();
      if (lim.maxLifetime > steady::duration::zero()) every = std::min(every, lim.maxLifetime);
      if (lim.maxIdleTime > steady::duration::zero()) every = std::min(every, lim.maxIdleTime);
      // With a lifetime of 30 min and an idle time of 5 min, this gives now + 5 min; a connection
      // given back 4 min ago then pulls it to now + 1 min below.
      auto wake = every == steady::duration::max() ? steady::time_point::max() : now + std::max<steady::duration>(every, std::chrono::seconds(1));
      for (auto* e : idle) {
        if (lim.maxLifetime > steady::duration::zero()) wake = std::min(wake, e->created + lim.maxLifetime);
        if (lim.maxIdleTime > steady::duration::zero()) wake = std::min(wake, e->returned + lim.maxIdleTime);
      }
      if (!expired.empty()) {
        // Limits, idle list and `closed` may change while unlocked, so a new round starts instead
        // of sleeping on an outdated wake time.
        lk.unlock();
        expired.clear();
        lk.lock();
        continue;
      }
      if (wake == steady::time_point::max())
        cleanerCv.wait(lk);
      else
        cleanerCv.wait_until(lk, wake);
    }
  }
};

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
    e_ = o.e_;
    bad_ = o.bad_;
    o.e_ = nullptr;
  }
  return *this;
}

driver::Conn& Pool::Lease::conn() const noexcept { return *e_->conn; }

void Pool::Lease::release() noexcept {
  if (!e_) return;
  // Keeps the State and its mutex alive to the end of this method, even when the Pool is already
  // gone.
  auto st = std::move(st_);
  Entry* e = e_;
  e_ = nullptr;
  // Asked before locking, since the driver may roll back a transaction here.
  bool keep = !bad_ && e->conn->reusable();
  bad_ = false;
  std::unique_ptr<Entry> drop;
  {
    std::lock_guard lk(st->mu);
    --st->inUse;
    auto now = steady::now();
    if (!keep || st->closed || st->lifeOver(e, now)) {
      drop.reset(e);
      --st->open;
      ++st->closedCount;
      st->passSlots();
    } else if (!st->waiters.empty()) {
      auto w = std::move(st->waiters.front());
      st->waiters.pop_front();
      // Passed on without touching the idle list, so a newcomer cannot get ahead of the line;
      // `open` does not change.
      w->got = e;
      ++st->inUse;
      w->cv.notify_one();
    } else if (static_cast<int>(st->idle.size()) < st->lim.maxIdle) {
      e->returned = now;
      st->idle.push_back(e);
    } else {
      drop.reset(e);
      --st->open;
      ++st->closedCount;
    }
  }
}

Pool::Pool(std::unique_ptr<driver::Connector> connector, PoolLimits limits) : st_(std::make_shared<State>()) {
  st_->connector = std::move(connector);
  st_->lim = limits;
  if (st_->lim.maxOpen > 0 && st_->lim.maxIdle > st_->lim.maxOpen) st_->lim.maxIdle = st_->lim.maxOpen;
  std::lock_guard lk(st_->mu);
  st_->ensureCleaner(st_);
}

Pool::~Pool() { close(); }

// The caller has already counted this connection in `open`; each way out either turns that count
// into a lease or takes it back.
Pool::Lease Pool::openNew(const Ctx& ctx) {
  std::unique_ptr<driver::Conn> c;
  try {
    c = st_->connector->connect(ctx);
  } catch (...) {
    std::lock_guard lk(st_->mu);
    --st_->open;
    st_->passSlots();
    throw;
  }
  auto now = steady::now();
  auto e = std::make_unique<Entry>(Entry{std::move(c), now, now});
  {
    std::lock_guard lk(st_->mu);
    if (!st_->closed) {
      ++st_->inUse;
      return Lease(st_, e.release());
    }
    --st_->open;
    ++st_->closedCount;
  }
  throw closedError();
}

Pool::Lease Pool::acquire(const Ctx& ctx) {
  for (;;) {
    Lease l = take(ctx);
    // Asked outside the pool's lock: the driver may look at the file system.
    if (l.conn().current()) return l;
    // The lease ends with this round, so the connection is closed and its slot free before the
    // next take.
    l.markBad();
  }
}

Pool::Lease Pool::take(const Ctx& ctx) {
  ctx.check();
  std::vector<std::unique_ptr<Entry>> expired;  // closed after the lock is let go
  std::unique_lock lk(st_->mu);
  if (st_->closed) throw closedError();
  auto now = steady::now();
  while (!st_->idle.empty()) {
    Entry* e = st_->idle.back();
    st_->idle.pop_back();
    if (st_->idleOver(e, now)) {
      expired.emplace_back(e);
      --st_->open;
      ++st_->closedCount;
      continue;
    }
    ++st_->inUse;
    return Lease(st_, e);
  }
  if (st_->roomToOpen()) {
    ++st_->open;
    lk.unlock();
    return openNew(ctx);
  }

  auto w = std::make_shared<Waiter>();
  // Queued under the same lock as the checks above, so no connection given back in between is
  // missed.
  st_->waiters.push_back(w);
  ++st_->waitCount;
  lk.unlock();
  {
    // Registered without the pool's lock: a context that is already cancelled runs the
    // callback at once, and the callback takes the lock.
    auto reg = ctx.onCancel([st = st_, w] {
      std::lock_guard g(st->mu);
      w->cv.notify_all();
    });
    lk.lock();
    while (!w->got && !w->mayOpen && !st_->closed && !ctx.done()) {
      if (auto dl = ctx.deadline())
        w->cv.wait_until(lk, *dl);
      else
        w->cv.wait(lk);
    }
    // Whoever serves a waiter has already removed it. One that gives up must leave the line under
    // the lock, or a later release would hand a connection to nobody.
    if (!w->got && !w->mayOpen) std::erase(st_->waiters, w);
    lk.unlock();
  }
  // A connection handed over wins over a context that ended at the same moment: the statement
  // that runs on it checks the context itself.
  if (w->got) return Lease(st_, static_cast<Entry*>(w->got));
  // Taken even if the context has ended, because openNew is what uses or returns the slot already
  // counted.
  if (w->mayOpen) return openNew(ctx);
  {
    std::lock_guard g(st_->mu);
    if (st_->closed) throw closedError();
  }
  ctx.check();
  throw closedError();  // not reached: the loop ends only for the reasons above
}

void Pool::ping(const Ctx& ctx) {
  auto l = acquire(ctx);
  l.conn().ping(ctx);
}

bool Pool::pingAtOnce(const Ctx& ctx) {
  ctx.check();
  for (;;) {
    Lease l;
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed) throw closedError();
      if (st_->idle.empty() || st_->idleOver(st_->idle.back(), steady::now())) return false;
      if (!st_->idle.back()->conn->localPing()) return false;
      // `l` is still empty here, so the assignment releases nothing; releasing a held connection
      // would lock the mutex a second time.
      l = Lease(st_, st_->idle.back());
      st_->idle.pop_back();
      ++st_->inUse;
    }
    if (!l.conn().current()) {
      l.markBad();
      continue;
    }
    l.conn().ping(ctx);
    return true;
  }
}

void Pool::close() {
  std::vector<std::unique_ptr<Entry>> drop;
  std::thread cleaner;
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    for (auto* e : st_->idle) drop.emplace_back(e);
    // Connections in use stay counted until release closes them: with 5 open and 2 idle, 3 remain.
    st_->open -= static_cast<int>(st_->idle.size());
    st_->closedCount += st_->idle.size();
    st_->idle.clear();
    for (auto& w : st_->waiters) w->cv.notify_all();
    st_->cleanerCv.notify_all();
    cleaner = std::move(st_->cleaner);
  }
  // Joined without the lock, which the cleaner needs in order to see `closed` and finish.
  if (cleaner.joinable()) cleaner.join();
}

void Pool::setMaxOpen(int n) {
  std::vector<std::unique_ptr<Entry>> drop;
  std::lock_guard lk(st_->mu);
  st_->lim.maxOpen = n;
  if (n > 0 && st_->lim.maxIdle > n) st_->lim.maxIdle = n;
  // Also lets waiters open connections when the limit was raised. Connections in use are not cut
  // off when it was lowered.
  st_->trimIdle(drop);
}

void Pool::setMaxIdle(int n) {
  std::vector<std::unique_ptr<Entry>> drop;
  std::lock_guard lk(st_->mu);
  if (st_->lim.maxOpen > 0 && n > st_->lim.maxOpen) n = st_->lim.maxOpen;
  st_->lim.maxIdle = std::max(n, 0);
  st_->trimIdle(drop);
}

void Pool::setMaxLifetime(steady::duration d) {
  std::lock_guard lk(st_->mu);
  st_->lim.maxLifetime = d;
  st_->ensureCleaner(st_);
}

void Pool::setMaxIdleTime(steady::duration d) {
  std::lock_guard lk(st_->mu);
  st_->lim.maxIdleTime = d;
  st_->ensureCleaner(st_);
}

PoolStats Pool::stats() const {
  std::lock_guard lk(st_->mu);
  PoolStats s;
  s.maxOpen = st_->lim.maxOpen;
  // Read under one lock, the counts fit together: open less inUse and idle is the number of slots
  // being opened.
  s.open = st_->open;
  s.inUse = st_->inUse;
  s.idle = static_cast<int>(st_->idle.size());
  s.waiting = static_cast<int>(st_->waiters.size());
  s.waitCount = st_->waitCount;
  s.closed = st_->closedCount;
  return s;
}

}  // namespace sv::store
