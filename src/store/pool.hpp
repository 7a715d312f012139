#pragma once
// The generic connection pool over a driver's Connector, shared by every request and background
// task.
//
// - At most maxOpen connections exist at once (0: no limit); a caller that finds none free waits
//   in line, first come first served, until one is given back, its context is cancelled or its
//   deadline passes. It never opens one more than the limit.
// - At most maxIdle connections are kept for reuse; more are closed when given back.
// - A connection is closed instead of reused when its life (maxLifetime) or its idle time
//   (maxIdleTime) is over (0: no limit), when its holder marked it bad, or when the driver finds
//   it unusable. A cleaner thread closes idle connections whose time is up.
// - A Lease is a connection held by one caller until the lease ends. The same lease serves a
//   single statement and a dedicated, reserved connection.

#include <chrono>
#include <cstdint>
#include <memory>

#include "store/driver.hpp"

namespace sv {
class Ctx;
}

namespace sv::store {

struct PoolLimits {
  int maxOpen = 0;
  int maxIdle = 2;
  std::chrono::steady_clock::duration maxLifetime{};
  std::chrono::steady_clock::duration maxIdleTime{};
};

struct PoolStats {
  int maxOpen = 0;
  int open = 0;     // in use, idle, and being opened
  int inUse = 0;
  int idle = 0;
  int waiting = 0;  // callers waiting for a connection now
  std::uint64_t waitCount = 0;  // callers that ever had to wait
  std::uint64_t closed = 0;     // connections closed so far
};

class Pool {
  struct State;
  struct Entry;

 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : st_(std::move(o.st_)), e_(o.e_), bad_(o.bad_) { o.e_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { release(); }

    explicit operator bool() const noexcept { return e_ != nullptr; }
    driver::Conn& conn() const noexcept;
    // The connection is closed when the lease ends instead of being reused.
    void markBad() noexcept { bad_ = true; }
    // Gives the connection back now; the lease is empty afterwards.
    void release() noexcept;

   private:
    friend class Pool;
    Lease(std::shared_ptr<State> st, Entry* e) : st_(std::move(st)), e_(e) {}
    std::shared_ptr<State> st_;
    Entry* e_ = nullptr;
    bool bad_ = false;
  };

  Pool(std::unique_ptr<driver::Connector> connector, PoolLimits limits);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for one caller. Throws the context's error when it ends while waiting, the
  // driver's error when a new connection cannot be made or the database cannot be used now, and
  // an ErrUnavailable error once the pool is closed. A connection the driver finds no longer
  // current is closed and another one taken.
  Lease acquire(const Ctx& ctx);
  // A dedicated connection (the migration runner, clinic binding): the same as acquire, named
  // for what the holder does with it.
  Lease reserve(const Ctx& ctx) { return acquire(ctx); }

  void ping(const Ctx& ctx);
  // Pings where nothing may block: on a connection free now, when its driver pings without a
  // peer (localPing). False when it cannot, without waiting or opening a connection: the caller
  // pings with ping() where it may wait. Throws what ping throws.
  bool pingAtOnce(const Ctx& ctx);
  // Closes the idle connections now and every other one when it is given back; later callers
  // fail. Safe to call more than once.
  void close();

  void setMaxOpen(int n);
  void setMaxIdle(int n);
  void setMaxLifetime(std::chrono::steady_clock::duration d);
  void setMaxIdleTime(std::chrono::steady_clock::duration d);
  PoolStats stats() const;

 private:
  Lease take(const Ctx& ctx);
  Lease openNew(const Ctx& ctx);
  std::shared_ptr<State> st_;
};

}  // namespace sv::store
