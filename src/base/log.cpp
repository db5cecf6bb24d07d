#include "base/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace base {
namespace {

std::string_view timePrefix() {
  // localtime_r is not free; one formatting per second and thread is enough. Plain characters,
  // not a string, so a line logged while the thread ends finds them intact.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[32];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    localtime_r(&now, &tm);
    const std::string text =
        fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    length = std::min(text.size(), sizeof cached);
    std::memcpy(cached, text.data(), length);
    cachedSecond = now;
  }
  return {cached, length};
}

// One output stream. `mutex` is held for each whole write call, so a burst from one thread is
// never split by another thread's line.
struct Output {
  int fd;
  std::mutex mutex;

  void write(std::string_view data) {
    if (data.empty()) return;
    std::lock_guard lock(mutex);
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
};

Output& output(Stream s) {
  static Output* log = new Output{STDERR_FILENO, {}};  // never destroyed: used during exit
  static Output* print = new Output{STDOUT_FILENO, {}};
  return s == Stream::log ? *log : *print;
}

// The gathered output of one event-loop thread. `mutex` guards both buffers and is held while
// they are written, so a flush from another thread (flushOutput) keeps the order.
struct Gatherer {
  std::mutex mutex;
  std::string log, print;
  bool flushScheduled = false;
  std::function<void()> scheduleFlush;

  void write() {
    std::lock_guard lock(mutex);
    output(Stream::print).write(print);
    output(Stream::log).write(log);
    print.clear();
    log.clear();
    flushScheduled = false;
  }
};

// Every gatherer ever made; they live as long as the process (loop threads may outlive main).
struct Gatherers {
  std::mutex mutex;
  std::vector<Gatherer*> all;
};
Gatherers& gatherers() {
  static Gatherers* g = new Gatherers;
  return *g;
}

thread_local Gatherer* threadGatherer = nullptr;

// The test sink; `sinkSet` lets the common path skip the lock.
std::atomic<bool> sinkSet{false};
std::mutex sinkMutex;
std::function<void(Stream, std::string_view)> sink;

// Appends to the calling thread's gathered `s` what `append` adds; false (nothing done) on a
// thread that does not gather or while a test sink is set.
template <typename Append>
bool gather(Stream s, const Append& append) {
  Gatherer* g = threadGatherer;
  if (!g || sinkSet.load(std::memory_order_acquire)) return false;
  bool schedule = false;
  {
    std::lock_guard lock(g->mutex);
    append(s == Stream::log ? g->log : g->print);
    if (!g->flushScheduled) schedule = g->flushScheduled = true;
  }
  if (schedule) g->scheduleFlush();
  return true;
}

void emit(Stream s, std::string_view text) {
  if (sinkSet.load(std::memory_order_acquire)) {
    std::function<void(Stream, std::string_view)> copy;
    {
      std::lock_guard lock(sinkMutex);
      copy = sink;
    }
    if (copy) {
      copy(s, text);
      return;
    }
  }
  if (!gather(s, [text](std::string& out) { out.append(text); })) output(s).write(text);
}

// The prefix mode (a PriorityPrefix) and, for `automatic`, whether standard error is the journal,
// found once.
std::atomic<int> prefixMode{static_cast<int>(PriorityPrefix::automatic)};

bool stderrIsJournal() {
  static const bool journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    return stream && journalStreamNames(stream, STDERR_FILENO);
  }();
  return journal;
}

bool prefixOn() {
  switch (static_cast<PriorityPrefix>(prefixMode.load(std::memory_order_relaxed))) {
    case PriorityPrefix::always:
      return true;
    case PriorityPrefix::never:
      return false;
    case PriorityPrefix::automatic:
      break;
  }
  return stderrIsJournal();
}

// Appends `text` with `mark` after each of its line feeds but a final one.
void appendMarked(std::string& out, std::string_view text, std::string_view mark) {
  std::size_t start = 0;
  for (auto at = text.find('\n'); at != std::string_view::npos && at + 1 < text.size();
       at = text.find('\n', start)) {
    out.append(text.substr(start, at + 1 - start));
    out.append(mark);
    start = at + 1;
  }
  out.append(text.substr(start));
}

}  // namespace

void logLine(std::string_view text, Priority priority) {
  const std::string_view prefix = timePrefix();
  const bool addNewline = text.empty() || text.back() != '\n';
  const bool marked = prefixOn();
  const char mark[4] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>', 0};
  auto append = [&](std::string& out) {
    if (marked) out.append(mark, 3);
    out.append(prefix);
    if (marked) {
      appendMarked(out, text, std::string_view(mark, 3));
    } else {
      out.append(text);
    }
    if (addNewline) out.push_back('\n');
  };
  if (gather(Stream::log, append)) return;
  std::string line;
  append(line);
  emit(Stream::log, line);
}

void vlogf(Priority priority, fmt::string_view format, fmt::format_args args) {
  // fmt::vformat runs in the fmt library itself; the formatting templates instantiated here would
  // be checked by UBSan's vptr test, which reports false faults when descriptors run out.
  logLine(fmt::vformat(format, args), priority);
}

void logFatal(std::string_view text) {
  logLine(text, Priority::error);
  flushOutput();
  std::_Exit(1);
}

void setPriorityPrefix(PriorityPrefix mode) {
  prefixMode.store(static_cast<int>(mode), std::memory_order_relaxed);
}

bool journalStreamNames(std::string_view journalStream, int fd) {
  auto colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0, inode = 0;
  auto number = [](std::string_view text, unsigned long long& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
  };
  if (!number(journalStream.substr(0, colon), device) ||
      !number(journalStream.substr(colon + 1), inode)) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

void print(std::string_view text) {
  if (!text.empty()) emit(Stream::print, text);
}

void flushOutput() {
  std::vector<Gatherer*> all;
  {
    std::lock_guard lock(gatherers().mutex);
    all = gatherers().all;
  }
  for (Gatherer* g : all) g->write();
}

void gatherOutputOnThisThread(std::function<void()> scheduleFlush) {
  if (!threadGatherer) {
    threadGatherer = new Gatherer;
    std::lock_guard lock(gatherers().mutex);
    gatherers().all.push_back(threadGatherer);
  }
  std::lock_guard lock(threadGatherer->mutex);
  threadGatherer->scheduleFlush = std::move(scheduleFlush);
}

void flushGatheredOutput() {
  if (threadGatherer) threadGatherer->write();
}

void setOutputSinkForTest(std::function<void(Stream, std::string_view)> s) {
  flushOutput();
  std::lock_guard lock(sinkMutex);
  sink = std::move(s);
  sinkSet.store(static_cast<bool>(sink), std::memory_order_release);
}

}  // namespace base
