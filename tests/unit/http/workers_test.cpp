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

TEST(WorkerPool, AJobThatThrowsLeavesTheWorkerRunning) {
  WorkerPool pool(1, 1);
  pool.post([] { throw std::runtime_error("boom"); });
  std::promise<void> after;
  pool.post([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace sv::http
