#pragma once
// The process's event loops: one io_context per core the process may use, each run by one
// thread of its own, so a loop needs no strand and no lock for what it alone owns. Each loop
// thread gathers its output and writes it once per turn of the loop (base/log.hpp).
//
// Work reaches a loop by post(); a loop must never block (blocking work goes to the worker pool).
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace base {

class EventLoops {
 public:
  // `count` loops (at least 1); none runs until run().
  explicit EventLoops(unsigned count);
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;
  ~EventLoops();  // stops and joins the loops

  unsigned size() const { return static_cast<unsigned>(loops_.size()); }
  boost::asio::io_context& loop(unsigned index) { return *loops_[index]; }

  // The index of the loop the calling thread runs, or -1 on any other thread.
  static int current();
  // The loop the calling thread runs, or nullptr on any other thread.
  static boost::asio::io_context* currentLoop();

  // Runs loops 1..n-1 on threads of their own and loop 0 on the calling thread; returns when
  // loop 0 has stopped (the other loops are stopped then too).
  void run();
  // Starts every loop on a thread of its own and returns at once (tests, tools).
  void start();
  // Stops every loop and waits for the threads started by run() or start().
  void stop();

 private:
  void runLoop(unsigned index);

  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// How many loops the process runs: the number of cores it may use (sched_getaffinity, so
// taskset and cgroup cpusets are honoured).
unsigned usableCores();

// The process's loops, one per usable core; made on first use.
EventLoops& eventLoops();

}  // namespace base
