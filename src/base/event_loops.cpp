/*
 * Runs a set of io_contexts, one thread to each. The constructor makes the loops with their work
 * guards, start() or run() gives each its thread, and runLoop() marks that thread in two
 * thread-local variables, which current() and currentLoop() read without a lock.
 */
#include "base/event_loops.hpp"

#include <sched.h>

#include <boost/asio/post.hpp>

#include "base/log.hpp"

namespace base {
namespace {
thread_local int currentIndex = -1;
thread_local boost::asio::io_context* currentContext = nullptr;
}  // namespace

EventLoops::EventLoops(unsigned count) {
  if (count == 0) count = 1;
  for (unsigned i = 0; i < count; ++i) {
    // One thread runs each loop: the hint lets Asio skip the locking a shared loop needs.
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    // Without a guard, run() would return as soon as its loop had no work left.
    guards_.emplace_back(loops_.back()->get_executor());
  }
}

EventLoops::~EventLoops() { stop(); }

int EventLoops::current() { return currentIndex; }

boost::asio::io_context* EventLoops::currentLoop() { return currentContext; }

void EventLoops::runLoop(unsigned index) {
  currentIndex = static_cast<int>(index);
  auto& io = *loops_[index];
  currentContext = &io;
  gatherOutputOnThisThread([&io] { boost::asio::post(io, [] { flushGatheredOutput(); }); });
  io.run();
  // A stopped loop leaves queued handlers unrun, perhaps a posted flush too, so the rest is
  // written here.
  flushGatheredOutput();
  currentIndex = -1;
  currentContext = nullptr;
}

void EventLoops::start() {
  for (unsigned i = 0; i < size(); ++i) threads_.emplace_back([this, i] { runLoop(i); });
}

void EventLoops::run() {
  for (unsigned i = 1; i < size(); ++i) threads_.emplace_back([this, i] { runLoop(i); });
  runLoop(0);
  stop();
}

void EventLoops::stop() {
  for (auto& guard : guards_) guard.reset();
  // Ends run() even with handlers still queued; resetting the guards alone would let pending work
  // finish first.
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency() may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

EventLoops& eventLoops() {
  static EventLoops* loops = new EventLoops(usableCores());  // lives as long as the process
  return *loops;
}

}  // namespace base
