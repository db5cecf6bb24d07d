#pragma once
// A pool of threads for blocking work (files, outbound HTTP), kept apart from the network
// threads. It grows a thread whenever a job arrives and no thread is idle, up to `maxThreads`;
// past that, jobs wait in the order they were posted for a thread to come free, so a hung
// outside service costs at most `maxThreads` threads. A thread idle for `idleTimeout` retires.
// Safe to use from any thread.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

namespace base {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxThreads = 4096,
                      std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();  // waits for running jobs; queued jobs still run

  // Queues a job; never blocks. Jobs start in the order they were posted. The output the calling
  // thread has gathered is written first, so the job's log lines follow the caller's.
  void post(std::function<void()> job);

  std::size_t threadCount() const;

 private:
  void run();

  // `mutex_` guards every field below it.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable allGone_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleTimeout_;
};

// The process's pool for session workers and other blocking jobs, made on first use with at
// most the limit below.
WorkerPool& blockingPool();

inline constexpr std::size_t kDefaultBlockingThreads = 64;

// Sets the thread limit of blockingPool() (at least 1). Takes effect only before the pool's
// first use; returns false, changing nothing, when the pool already exists or `maxThreads` is 0.
bool setBlockingPoolLimit(std::size_t maxThreads);

// Runs `fn` on `pool` and resumes the calling coroutine on its own executor with fn's result
// (an exception thrown by fn is rethrown in the coroutine). The network thread is free meanwhile.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> runBlocking(WorkerPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "return a value from blocking work");
  auto ex = co_await boost::asio::this_coro::executor;
  auto work = std::make_shared<F>(std::move(fn));
  // A named local, not a temporary in the co_await expression: g++ 12 destroys such temporaries
  // twice, which here released the executor (a connection's strand) once too often.
  auto initiation = [&pool, ex, work](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    pool.post([h, work, ex] {
      std::exception_ptr error;
      auto result = std::make_shared<R>();
      try {
        *result = (*work)();
      } catch (...) {
        error = std::current_exception();
      }
      boost::asio::post(ex, [h, error, result] { std::move (*h)(error, std::move(*result)); });
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                 void(std::exception_ptr, R)>(
      initiation, boost::asio::use_awaitable);
}

}  // namespace base
