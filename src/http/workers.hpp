#pragma once
// The threads that run handlers, away from the I/O threads.
//
// Only a few workers run at once, about as many as the cores can keep busy beside the I/O
// threads: a job posted while they are all busy waits in the queue and the next one to finish
// takes it, without a sleep and a wake-up per request. Each idle worker waits on a condition of
// its own and the one that became idle last is woken first, so the running few stay warm. The
// rest are reserve for handlers that block (a database wait, a mail exchange, a report): a
// worker still on one job after a couple of milliseconds counts as blocked, and while the oldest
// queued job has waited that long a watchdog wakes one more worker for each blocked one, so
// blocked workers never hold the queue up for long. A queue that is merely long, behind workers
// that keep finishing short jobs, wakes no one: more threads would only queue for the cores and
// the database's connections.
//
// A job that waits on a peer (a database's answer, marked by PeerWait) uses no core meanwhile: it
// counts as blocked from the start of that wait, so another job may run at once instead of after
// the patience. Jobs that use the cores stay capped: a worker coming back from a job takes the
// next one only while the number getting on with their jobs is within the cap.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/wait.hpp"

namespace sv::http {

class WorkerPool {
 public:
  // `threads` workers in all, at most `running` of them woken for queued work (0: half the cores,
  // at least two) beside those on one job for longer than `patience`. Returns once every worker
  // waits for work.
  explicit WorkerPool(unsigned threads, unsigned running = 0,
                      std::chrono::milliseconds patience = std::chrono::milliseconds(2));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a worker. A job that throws is reported on stderr; the worker goes on.
  void post(std::function<void()> job);
  // Runs what is queued, then ends the threads. Jobs posted afterwards are not run.
  void join();
  // Jobs posted and not yet taken by a worker.
  std::size_t queued();

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiter final : WaitWatcher {
    explicit Waiter(WorkerPool& p) : pool(p) {}
    void waitBegins() noexcept override { pool.peerWait(*this, true); }
    void waitEnds() noexcept override { pool.peerWait(*this, false); }
    WorkerPool& pool;
    std::condition_variable wake;
    std::function<void()> job;
    bool stop = false;
    bool busy = false;        // a job in hand
    bool waiting = false;     // that job waits on a peer
    Clock::time_point since;  // when it took that job
  };
  struct Queued {
    std::function<void()> job;
    Clock::time_point since;
  };
  void hand(std::function<void()> job);  // to the most recently idle worker; with mu_ held
  void work();
  void watch();
  void peerWait(Waiter& w, bool begins);
  // Workers whose job waits on a peer or has run past patience; with mu_ held.
  unsigned blocked(Clock::time_point now) const;

  const unsigned total_;
  const unsigned running_;
  const std::chrono::milliseconds patience_;
  std::mutex mu_;
  std::deque<Queued> queue_;
  std::vector<Waiter*> idle_;  // the most recently idle last
  std::vector<Waiter*> all_;   // every worker that has started
  unsigned active_ = 0;        // workers with a job in hand
  unsigned waiting_ = 0;       // of them, those waiting on a peer
  bool stopping_ = false;
  unsigned started_ = 0;  // workers that have reached their first wait
  std::condition_variable allStarted_;
  std::condition_variable watchdog_;
  bool watchdogAsleep_ = false;
  std::vector<std::thread> threads_;
  std::thread watcher_;
};

}  // namespace sv::http
