#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace base {
namespace {

std::string timePrefix() {
  // localtime_r is not free; one formatting per second and thread is enough.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    localtime_r(&now, &tm);
    cached = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecond = now;
  }
  return cached;
}

void writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing log; drop the burst
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// How long the writer gathers a burst of lines before writing, and how much at most.
constexpr auto kGatherTime = std::chrono::milliseconds(2);
constexpr std::size_t kGatherBytes = 256 * 1024;

// The single writer. `mutex` guards the two pending buffers, the sequence numbers and the sink;
// it is never held during a write call.
class Writer {
 public:
  Writer() : thread_([this] { run(); }) { thread_.detach(); }

  void append(Stream s, std::string_view text) {
    std::unique_lock lock(mutex_);
    if (sink_) {
      auto sink = sink_;
      lock.unlock();
      sink(s, text);
      return;
    }
    (s == Stream::log ? log_ : print_).append(text);
    ++queued_;
    if (idle_) {
      idle_ = false;
      lock.unlock();
      wake_.notify_one();
    }
  }

  void flush() {
    std::unique_lock lock(mutex_);
    uint64_t target = queued_;
    flushWanted_ = true;
    wake_.notify_one();
    flushed_.wait(lock, [&] { return written_ >= target; });
    flushWanted_ = false;
  }

  void setSink(std::function<void(Stream, std::string_view)> sink) {
    flush();
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
  }

 private:
  void run() {
    std::string log, print;
    std::unique_lock lock(mutex_);
    for (;;) {
      idle_ = log_.empty() && print_.empty();
      wake_.wait(lock, [&] { return !log_.empty() || !print_.empty(); });
      idle_ = false;
      // Gather the rest of the burst for a moment: one write call for many lines. Producers do
      // not notify while the writer is not idle, so this wait ends on its time-out or on a flush.
      wake_.wait_for(lock, kGatherTime,
                     [&] { return flushWanted_ || log_.size() + print_.size() >= kGatherBytes; });
      log.swap(log_);
      print.swap(print_);
      uint64_t batch = queued_;
      lock.unlock();
      if (!print.empty()) writeAll(STDOUT_FILENO, print);
      if (!log.empty()) writeAll(STDERR_FILENO, log);
      log.clear();
      print.clear();
      lock.lock();
      written_ = batch;
      flushed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::string log_, print_;
  uint64_t queued_ = 0, written_ = 0;
  bool idle_ = true;
  bool flushWanted_ = false;
  std::function<void(Stream, std::string_view)> sink_;
  std::thread thread_;
};

Writer& writer() {
  static Writer* w = new Writer;  // never destroyed: logging must work during exit
  return *w;
}

}  // namespace

void logLine(std::string_view text) {
  std::string line = timePrefix();
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  writer().append(Stream::log, line);
}

void logFatal(std::string_view text) {
  logLine(text);
  flushOutput();
  std::_Exit(1);
}

void print(std::string_view text) {
  if (!text.empty()) writer().append(Stream::print, text);
}

void flushOutput() { writer().flush(); }

void setOutputSinkForTest(std::function<void(Stream, std::string_view)> sink) {
  writer().setSink(std::move(sink));
}

}  // namespace base
