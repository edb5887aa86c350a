#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace ombrel;

TEST(WorkerPool, RunsEveryJobOnItsOwnFewThreadsAndRefusesBeyondTheQueue) {
  std::set<std::thread::id> threads;
  std::mutex mu;
  WorkerPool pool(2, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  auto blocking = [&] {
    ++started;
    released.wait();
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    ++finished;
  };
  EXPECT_TRUE(pool.trySubmit(blocking));
  EXPECT_TRUE(pool.trySubmit(blocking));
  while (started < 2) std::this_thread::yield();
  EXPECT_TRUE(pool.trySubmit(blocking)) << "one job may wait";
  EXPECT_FALSE(pool.trySubmit(blocking)) << "a second one may not";
  release.set_value();

  std::atomic<int> sum{0};
  runOnPool(pool, 100, [&](std::size_t i) {
    sum += static_cast<int>(i);
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(sum, 4950);
  // A released job may still be on its way to the set while the other
  // thread has run all the rest: wait for the three before counting.
  while (finished < 3) std::this_thread::yield();
  std::lock_guard lock(mu);
  EXPECT_EQ(threads.size(), 2u) << "the same two threads, whatever the number of jobs";
}

TEST(WorkerPool, IdleThreadsEndAndComeBackWhenJobsDo) {
  using namespace std::chrono_literals;
  WorkerPool pool(4, 0, 50ms);
  // Four jobs that wait for one another need four threads. They are counted
  // while all four jobs still run: a thread whose job has returned may have
  // been idle for the idle time, and ended, before anyone else looked.
  std::size_t threadsWhileBusy = 0;
  std::barrier allArrived(4, [&]() noexcept { threadsWhileBusy = pool.threads(); });
  runOnPool(pool, 4, [&](std::size_t) { allArrived.arrive_and_wait(); });
  EXPECT_EQ(threadsWhileBusy, 4u);
  const auto patience = std::chrono::steady_clock::now() + 10s;
  while (pool.threads() > 0 && std::chrono::steady_clock::now() < patience) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pool.threads(), 0u) << "every thread ended once it had been idle a while";

  // Counted from inside the jobs, for the same reason.
  std::mutex mu;
  std::vector<std::size_t> threadsSeen;
  runOnPool(pool, 10, [&](std::size_t) {
    const std::size_t threads = pool.threads();
    std::lock_guard lock(mu);
    threadsSeen.push_back(threads);
  });
  ASSERT_EQ(threadsSeen.size(), 10u);
  EXPECT_GE(*std::ranges::min_element(threadsSeen), 1u) << "a job brings a thread back";
  EXPECT_LE(*std::ranges::max_element(threadsSeen), 4u);
}

TEST(WorkerPool, KeepsItsThreadsWithinItsIdleTimeAndRunsLaterJobsOnThem) {
  using namespace std::chrono_literals;
  // An idle time longer than the clock can add to now: the threads stay
  // while the pool lives, and do not end at once.
  WorkerPool pool(4, 0, std::chrono::steady_clock::duration::max());
  std::mutex mu;
  // Four jobs that wait for one another need four threads; returns theirs.
  auto batch = [&] {
    std::set<std::thread::id> threads;
    std::atomic<int> arrived{0};
    runOnPool(pool, 4, [&](std::size_t) {
      ++arrived;
      while (arrived < 4) std::this_thread::yield();
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    });
    return threads;
  };
  const std::set<std::thread::id> first = batch();
  ASSERT_EQ(first.size(), 4u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pool.threads(), 4u) << "idle threads wait for the next jobs";
  EXPECT_EQ(batch(), first) << "the next jobs run on the same threads, none made anew";
}
