#include "http/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <algorithm>
#include <map>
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

// Jobs one after another stay on one warm thread instead of touring the pool.
TEST(WorkerPool, SuccessiveJobsStayOnOneThread) {
  WorkerPool pool(8, 1);
  std::map<std::thread::id, int> runs;
  for (int i = 0; i < 50; ++i) {
    std::promise<std::thread::id> where;
    pool.post([&] { where.set_value(std::this_thread::get_id()); });
    ++runs[where.get_future().get()];
  }
  // A pool that woke its threads in turn would give each about six; the watchdog may lend a
  // second thread now and then when the first is slow to come back on a loaded machine.
  int most = 0;
  for (auto& [id, n] : runs) most = std::max(most, n);
  EXPECT_GE(most, 40);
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

TEST(WorkerPool, AJobThatThrowsLeavesTheWorkerRunning) {
  WorkerPool pool(1, 1);
  pool.post([] { throw std::runtime_error("boom"); });
  std::promise<void> after;
  pool.post([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace sv::http
