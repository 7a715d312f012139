#include "http/workers.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace sv::http {

namespace {

using namespace std::chrono_literals;

// A watchdog that has seen no queued job for this long sleeps until the next one.
constexpr auto Rest = 1s;

void run(std::function<void()>& job) noexcept {
  try {
    job();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "worker job fault: %s\n", e.what());
  } catch (...) {
    std::fputs("worker job fault: unknown exception\n", stderr);
  }
  job = nullptr;  // what the job holds goes before the worker waits again
}

unsigned defaultRunning() { return std::max(2u, std::thread::hardware_concurrency() / 2); }

}  // namespace

WorkerPool::WorkerPool(unsigned threads, unsigned running, std::chrono::milliseconds patience)
    : total_(threads), running_(running ? running : defaultRunning()), patience_(patience) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  watcher_ = std::thread([this] { watch(); });
  // Every worker in the idle list before the first job, so that the list's order is the order
  // in which workers finished, not the order in which their threads happened to start.
  std::unique_lock lock(mu_);
  allStarted_.wait(lock, [&] { return started_ == total_; });
}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::hand(std::function<void()> job) {
  Waiter* w = idle_.back();
  idle_.pop_back();
  w->job = std::move(job);
  w->busy = true;
  w->since = Clock::now();
  ++active_;
  // Under the lock: once it has run the job, the worker may end and take its Waiter with it.
  w->wake.notify_one();
}

void WorkerPool::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (!idle_.empty() && active_ - waiting_ < running_) return hand(std::move(job));
  queue_.push_back({std::move(job), Clock::now()});  // a busy worker takes it when it is done
  if (watchdogAsleep_) {
    watchdogAsleep_ = false;
    watchdog_.notify_one();
  }
}

void WorkerPool::join() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    for (auto* w : idle_) {
      w->stop = true;
      w->wake.notify_one();
    }
    idle_.clear();
    watchdog_.notify_one();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
  if (watcher_.joinable()) watcher_.join();
}

std::size_t WorkerPool::queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void WorkerPool::work() {
  Waiter me(*this);
  watchWaits(&me);
  std::unique_lock lock(mu_);
  bool holding = false;  // counted in active_
  bool first = true;
  for (;;) {
    std::function<void()> job;
    // The next queued job, while no more than the running number would then get on with their
    // jobs; a worker coming back from one is among them already. Beyond that the watchdog or a
    // peer wait decides.
    me.busy = false;  // not counted among the blocked for the job it has finished
    auto room = [&] {
      unsigned after = active_ + (holding ? 0 : 1);
      return after - waiting_ <= running_ || after - blocked(Clock::now()) <= running_;
    };
    if (!queue_.empty() && room()) {
      job = std::move(queue_.front().job);
      queue_.pop_front();
      if (!holding) ++active_;
      me.busy = true;
      me.since = Clock::now();
    } else {
      if (holding) --active_;
      if (stopping_) return;
      idle_.push_back(&me);
      if (first) {
        first = false;
        all_.push_back(&me);
        if (++started_ == total_) allStarted_.notify_one();
      }
      me.wake.wait(lock, [&] { return me.job || me.stop; });
      if (!me.job) return;
      job = std::move(me.job);
      me.job = nullptr;
    }
    holding = true;
    lock.unlock();
    run(job);
    lock.lock();
  }
}

unsigned WorkerPool::blocked(Clock::time_point now) const {
  unsigned n = 0;
  for (const auto* w : all_) n += w->busy && (w->waiting || now - w->since >= patience_);
  return n;
}

void WorkerPool::peerWait(Waiter& w, bool begins) {
  std::lock_guard lock(mu_);
  w.waiting = begins;
  if (!begins) {
    --waiting_;
    return;
  }
  ++waiting_;
  while (!queue_.empty() && !idle_.empty() && active_ - waiting_ < running_) {
    auto job = std::move(queue_.front().job);
    queue_.pop_front();
    hand(std::move(job));
  }
}

void WorkerPool::watch() {
  std::unique_lock lock(mu_);
  auto lastQueued = Clock::now();
  while (!stopping_) {
    auto now = Clock::now();
    if (!queue_.empty()) {
      lastQueued = now;
      // One more worker for the oldest job while fewer than the running number are getting on
      // with their jobs.
      if (now - queue_.front().since >= patience_ && !idle_.empty() && active_ - blocked(now) < running_) {
        auto job = std::move(queue_.front().job);
        queue_.pop_front();
        hand(std::move(job));
        continue;
      }
    } else if (now - lastQueued >= Rest) {
      watchdogAsleep_ = true;
      watchdog_.wait(lock, [&] { return !watchdogAsleep_ || stopping_; });
      lastQueued = Clock::now();
      continue;
    }
    watchdog_.wait_for(lock, std::min<Clock::duration>(patience_ / 2, Rest));
  }
}

}  // namespace sv::http
