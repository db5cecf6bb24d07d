#include "base/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace base {
namespace {

// Jobs that block until opened, counting how many run at once.
class Gate {
 public:
  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++running_;
      maxRunning_ = std::max(maxRunning_, running_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --running_;
      ++finished_;
      changed_.notify_all();
    };
  }
  void waitRunning(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_ == n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void waitFinished(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_ == n; });
  }
  int maxRunning() {
    std::lock_guard lock(mutex_);
    return maxRunning_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int running_ = 0, maxRunning_ = 0, finished_ = 0;
};

TEST(WorkerPoolTest, BlockedJobsHoldNoMoreThreadsThanTheLimitAndTheRestWait) {
  Gate gate;
  WorkerPool pool(3);
  for (int i = 0; i < 20; ++i) pool.post(gate.job());
  gate.waitRunning(3);
  EXPECT_EQ(pool.threadCount(), 3u);  // threads start inside post(), so none is on its way
  gate.open();
  gate.waitFinished(20);
  EXPECT_EQ(gate.maxRunning(), 3);
}

TEST(WorkerPoolTest, JobsPastTheLimitRunInTheOrderPosted) {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<int> order;
  Gate gate;
  WorkerPool pool(1);
  pool.post(gate.job());  // holds the only thread while the others queue up
  for (int i = 0; i < 10; ++i) {
    pool.post([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      done.notify_all();
    });
  }
  gate.waitRunning(1);
  EXPECT_EQ(pool.threadCount(), 1u);
  gate.open();
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return order.size() == 10; });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(WorkerPoolTest, TheProcessPoolTakesItsLimitOnlyBeforeItsFirstUse) {
  EXPECT_FALSE(setBlockingPoolLimit(0));
  ASSERT_TRUE(setBlockingPoolLimit(2));
  static Gate gate;  // outlives the process pool's threads
  for (int i = 0; i < 5; ++i) blockingPool().post(gate.job());
  EXPECT_FALSE(setBlockingPoolLimit(8));
  gate.waitRunning(2);
  EXPECT_EQ(blockingPool().threadCount(), 2u);
  gate.open();
  gate.waitFinished(5);
}

}  // namespace
}  // namespace base
