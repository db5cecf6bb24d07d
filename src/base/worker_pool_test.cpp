#include "base/worker_pool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <vector>

#include "base/log.hpp"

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

// A thread that gathers its output (an event loop's) hands a job to the pool: the lines it
// logged before the hand-off reach the output before the job's.
TEST(WorkerPoolTest, TheCallersGatheredLinesAreWrittenBeforeTheJobsLines) {
  std::string path = ::testing::TempDir() + "worker_pool_output";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  {
    WorkerPool pool(2);
    Gate done;
    std::thread loop([&] {
      gatherOutputOnThisThread([] {});  // never flushed on its own: only a hand-off writes it
      print("before the hand-off\n");
      pool.post([&] {
        print("from the job\n");
        done.job()();
      });
    });
    loop.join();
    done.waitRunning(1);
    done.open();
    done.waitFinished(1);
  }
  flushOutput();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "before the hand-off\nfrom the job\n");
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
