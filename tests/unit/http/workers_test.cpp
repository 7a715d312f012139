#include "http/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sv::http {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsEveryJobOnceAndJoinRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(4, 2);
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
      posters.emplace_back([&] {
        for (int i = 0; i < 500; ++i) pool.post([&] { ran.fetch_add(1); });
      });
    for (auto& p : posters) p.join();
    pool.join();
    EXPECT_EQ(ran.load(), 2000);
    pool.post([&] { ran.fetch_add(1); });  // after join: not run
  }
  EXPECT_EQ(ran.load(), 2000);
}

// Jobs one after another stay on one warm thread instead of touring the pool. (The watchdog is
// kept out of it: on a loaded machine it may lend a second thread, as it should.)
TEST(WorkerPool, SuccessiveJobsStayOnOneThread) {
  WorkerPool pool(8, 1, std::chrono::hours(1));
  std::set<std::thread::id> threads;
  for (int i = 0; i < 50; ++i) {
    std::promise<std::thread::id> where;
    pool.post([&] { where.set_value(std::this_thread::get_id()); });
    threads.insert(where.get_future().get());
  }
  EXPECT_EQ(threads.size(), 1u);
}

// A worker stuck in a slow call must not hold up the jobs queued behind it.
TEST(WorkerPool, ABlockedWorkerDoesNotHoldTheQueue) {
  WorkerPool pool(4, 1);
  std::promise<void> release;
  auto released = release.get_future().share();
  pool.post([released] { released.wait(); });
  std::promise<void> second;
  pool.post([&] { second.set_value(); });
  bool ranWhileBlocked = second.get_future().wait_for(10s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(ranWhileBlocked);
}

// A long queue behind workers that keep finishing short jobs is not a blocked queue: the reserve
// stays asleep instead of crowding the cores (the oldest job here waits far past the patience).
TEST(WorkerPool, ALongQueueOfShortJobsWakesNoReserve) {
  WorkerPool pool(8, 2, 50ms);
  std::atomic<int> running{0}, most{0}, left{600};
  std::promise<void> done;
  for (int i = 0; i < 600; ++i)
    pool.post([&] {
      int now = running.fetch_add(1) + 1;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(300us);
      running.fetch_sub(1);
      if (left.fetch_sub(1) == 1) done.set_value();
    });
  ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_LE(most.load(), 2);
}

// A job waiting on a peer (a database's answer) lets another job run at once, with no patience
// spent; jobs on the cores stay within the cap, also once the waiting one is back on its core.
TEST(WorkerPool, AJobWaitingOnAPeerLetsAnotherRunWhileTheCoresStayCapped) {
  WorkerPool pool(4, 1, std::chrono::hours(1));
  std::promise<void> inWait, cpuStarted, lastStarted, cpuDone;
  std::promise<void> endWait, endCPU;
  auto waitEnds = endWait.get_future().share(), cpuEnds = endCPU.get_future().share();
  std::atomic<bool> cpuFinished{false}, lastSawCPUFinished{false};
  pool.post([&, waitEnds] {
    PeerWait w;
    inWait.set_value();
    waitEnds.wait();
  });
  ASSERT_EQ(inWait.get_future().wait_for(30s), std::future_status::ready);
  pool.post([&, cpuEnds] {
    cpuStarted.set_value();
    cpuEnds.wait();  // on the core as far as the pool knows
    cpuFinished = true;
  });
  // Without the peer wait counting, this one would wait out the hour's patience.
  ASSERT_EQ(cpuStarted.get_future().wait_for(30s), std::future_status::ready);
  pool.post([&] {
    lastSawCPUFinished = cpuFinished.load();
    lastStarted.set_value();
  });
  EXPECT_EQ(pool.queued(), 1u);  // the cap is full: one job on the cores
  // The waiting job ends its wait and its job: its worker finds two on the cores with itself,
  // more than the cap, and leaves the queued job to the other.
  endWait.set_value();
  pool.post([] {});  // decided under the same rule as the queued one
  EXPECT_EQ(pool.queued(), 2u);
  endCPU.set_value();
  ASSERT_EQ(lastStarted.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(lastSawCPUFinished);
}

// A wait inside another counts once: the inner one's end leaves the job waiting.
TEST(WorkerPool, NestedPeerWaitsCountOnce) {
  WorkerPool pool(4, 1, std::chrono::hours(1));
  std::promise<void> inner, second;
  std::promise<void> end;
  auto ends = end.get_future().share();
  pool.post([&, ends] {
    PeerWait outer;
    { PeerWait nested; }  // its end must not count the job as back on the core
    inner.set_value();
    ends.wait();
  });
  ASSERT_EQ(inner.get_future().wait_for(30s), std::future_status::ready);
  pool.post([&] { second.set_value(); });
  EXPECT_EQ(second.get_future().wait_for(30s), std::future_status::ready);
  end.set_value();
}

TEST(WorkerPool, AJobThatThrowsLeavesTheWorkerRunning) {
  WorkerPool pool(1, 1);
  pool.post([] { throw std::runtime_error("boom"); });
  std::promise<void> after;
  pool.post([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace sv::http
