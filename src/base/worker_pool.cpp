#include "base/worker_pool.hpp"

#include <atomic>
#include <thread>

#include "base/log.hpp"

namespace base {

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : maxThreads_(maxThreads), idleTimeout_(idleTimeout) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  allGone_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::post(std::function<void()> job) {
  // What the posting thread has logged so far comes before anything the job logs.
  flushGatheredOutput();
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size() || threads_ >= maxThreads_) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: the job waits for a busy thread to finish instead.
    std::lock_guard relock(mutex_);
    --threads_;
    logError("worker pool: cannot start a thread: {}", e.what());
  }
}

std::size_t WorkerPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void WorkerPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool woke = wake_.wait_for(lock, idleTimeout_, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke || jobs_.empty()) break;  // idle too long, or stopping with nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      logError("worker pool: job failed: {}", e.what());
    }
    lock.lock();
  }
  if (--threads_ == 0) allGone_.notify_all();
}

namespace {

// The limit for the pool not yet made; `poolMade` turns true once blockingPool() has made it.
std::atomic<std::size_t> blockingLimit{kDefaultBlockingThreads};
std::atomic<bool> poolMade{false};

}  // namespace

WorkerPool& blockingPool() {
  static WorkerPool* pool = [] {
    poolMade.store(true);
    return new WorkerPool(blockingLimit.load());  // lives as long as the process
  }();
  return *pool;
}

bool setBlockingPoolLimit(std::size_t maxThreads) {
  if (maxThreads == 0 || poolMade.load()) return false;
  blockingLimit.store(maxThreads);
  return true;
}

}  // namespace base
