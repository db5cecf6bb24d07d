#include "session/file_info.hpp"

#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/event_loops.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/timefmt.hpp"
#include "session/chat_session.hpp"
#include "session/chat_state.hpp"

namespace session {
namespace {

// Lexical cleaning of a path: repeated slashes collapse, "." elements go, ".." removes the
// element before it where there is one; the empty result is ".".
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// True when cleanPath would return `path` unchanged: no empty, "." or ".." element and no
// trailing "/" (the store's own paths, "sessions" or "procedure/<name>", always are).
bool isCleanPath(std::string_view path) {
  if (path.empty() || path.back() == '/') return path == "/";
  for (std::size_t start = path.front() == '/' ? 1 : 0; start <= path.size();) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The directory part of `path`: everything before the last "/", cleaned.
std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string_view dir = std::string_view(path).substr(0, slash);
  if (slash > 0 && isCleanPath(dir)) return std::string(dir);
  return cleanPath(std::string_view(path).substr(0, slash + 1));
}

// A listed directory holding more entries than this is no longer listed (each loop thread keeps
// its own list).
constexpr std::size_t kMostListedEntries = 100000;

// KnownEntriesScope on this thread: how many are open, and whether the watches have been read
// since the outermost opened.
thread_local int scopesOpen = 0;
thread_local bool readInScope = false;

// What watchStoreDirectories asked for: written once at start-up, before any loop uses it.
std::atomic<bool> watchRequested{false};
std::vector<std::string> trackedDirectories;  // directories whose entries are listed

// Directories known to exist, each with its inotify watch, as one event loop thread knows them.
// Every loop thread keeps its own (its own inotify descriptor, read on its own loop), so the
// message path takes no lock and shares no cache line with the other loops.
class KnownDirectories {
 public:
  explicit KnownDirectories(boost::asio::io_context& loop) : loop_(loop) { start(); }
  KnownDirectories(const KnownDirectories&) = delete;
  KnownDirectories& operator=(const KnownDirectories&) = delete;
  ~KnownDirectories() {
    if (stream_) stream_->close();  // cancels the wait; its handler then touches nothing
  }

  boost::asio::io_context& loop() const { return loop_; }
  bool enabled() const { return fd_ >= 0; }

  bool contains(const std::string& dir) const { return enabled() && byPath_.contains(dir); }

  // True when `dir`'s entries are tracked, it is known, and `name` is not among them. Reads the
  // events waiting first (inside a KnownEntriesScope, at its first call only), so a file made
  // before the call (before the scope's message was taken) is never missed.
  bool knownAbsent(const std::string& dir, const std::string& name) {
    if (!enabled() || !watching_) return false;
    if (scopesOpen == 0 || !readInScope) {
      if (!drain()) return false;
      readInScope = scopesOpen > 0;
    }
    auto it = entries_.find(dir);
    return it != entries_.end() && !it->second.contains(name);
  }

  // Watches `dir` and each directory above it (up to the working directory, for a relative
  // path), so that removing or moving any of them forgets `dir`.
  void remember(const std::string& dir) {
    if (!enabled() || !watching_ || dir == "." || dir == "/") return;
    for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
      std::string level = dir.substr(0, end);
      if (!byPath_.contains(level)) {
        bool listed = std::find(trackedDirectories.begin(), trackedDirectories.end(), level) !=
                      trackedDirectories.end();
        std::uint32_t mask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        if (listed) mask |= IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
        int wd = inotify_add_watch(fd_, level.c_str(), mask);
        if (wd < 0) return;  // not watchable (not a directory, out of watches): keep checking
        byPath_[level] = wd;
        byWatch_[wd] = level;
        // Listed after the watch is set, so no entry made meanwhile is missed.
        if (listed && !listEntries(level)) entries_.erase(level);
      }
      if (end == std::string::npos) break;
    }
  }

  void forget(const std::string& dir) {
    std::string below = dir + "/";
    for (auto it = byPath_.begin(); it != byPath_.end();) {
      if (it->first == dir || it->first.starts_with(below)) {
        inotify_rm_watch(fd_, it->second);  // already gone for a removed directory: harmless
        byWatch_.erase(it->second);
        entries_.erase(it->first);
        it = byPath_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  void start() {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
      base::logWarning("cannot watch the session directories ({}); checking them on every use",
                       std::generic_category().message(errno));
      return;
    }
    fd_ = fd;
    stream_ = std::make_unique<boost::asio::posix::stream_descriptor>(loop_, fd);
    readEvents();
  }

  bool listEntries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    auto& names = entries_[dir];
    names.clear();
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace(name);
      if (names.size() > kMostListedEntries) break;
    }
    ::closedir(d);
    return names.size() <= kMostListedEntries;
  }

  void clear() {
    byPath_.clear();
    byWatch_.clear();
    entries_.clear();
  }

  // Waits for watch events on the loop; they are applied like the reads knownAbsent makes, on
  // the same thread, so every event is applied once and in order.
  void readEvents() {
    stream_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                        [this](boost::system::error_code ec) {
                          if (ec == boost::asio::error::operation_aborted) return;
                          if (ec || !drain()) {
                            // Without events the cache could go stale: check every directory
                            // from now on.
                            base::logWarning(
                                "watching the session directories failed ({}); checking them "
                                "on every use",
                                ec ? ec.message() : std::generic_category().message(errno));
                            clear();
                            watching_ = false;
                            return;
                          }
                          readEvents();
                        });
  }

  // Applies every event waiting on the watch descriptor. False when reading it failed.
  bool drain() {
    for (;;) {
      ssize_t n = ::read(fd_, events_.data(), events_.size());
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      if (n == 0) return true;
      for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
        inotify_event event;
        std::memcpy(&event, events_.data() + at, sizeof event);
        if (event.mask & IN_Q_OVERFLOW) {
          clear();  // events were lost: nothing known is trusted any more
        } else if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          auto it = byWatch_.find(event.wd);
          if (it != byWatch_.end()) forget(std::string(it->second));
        } else if (event.len > 0) {
          std::string name(events_.data() + at + sizeof(inotify_event));
          noteEntry(event.wd, name, (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0);
        }
        at += sizeof(inotify_event) + event.len;
      }
    }
  }

  void noteEntry(int wd, const std::string& name, bool present) {
    auto dir = byWatch_.find(wd);
    if (dir == byWatch_.end()) return;
    auto list = entries_.find(dir->second);
    if (list == entries_.end()) return;
    if (present) {
      list->second.insert(name);
      // Past the limit the list costs more memory than the calls it saves: stop keeping it.
      if (list->second.size() > kMostListedEntries) entries_.erase(list);
    } else {
      list->second.erase(name);
    }
  }

  boost::asio::io_context& loop_;
  std::unordered_map<std::string, std::unordered_set<std::string>> entries_;
  std::unordered_map<std::string, int> byPath_;
  std::unordered_map<int, std::string> byWatch_;
  int fd_ = -1;           // owned by stream_
  bool watching_ = true;  // false once reading the events failed
  std::unique_ptr<boost::asio::posix::stream_descriptor> stream_;
  alignas(inotify_event) std::array<char, 4096> events_{};
};

// The calling thread's cache: one per event loop thread once watchStoreDirectories has been
// called; nullptr on any other thread (the blocking pool), which checks the file system instead.
KnownDirectories* knownDirectories() {
  if (!watchRequested.load(std::memory_order_acquire)) return nullptr;
  boost::asio::io_context* loop = base::EventLoops::currentLoop();
  if (!loop) return nullptr;
  thread_local std::unique_ptr<KnownDirectories> mine;
  if (!mine || &mine->loop() != loop) mine = std::make_unique<KnownDirectories>(*loop);
  return mine->enabled() ? mine.get() : nullptr;
}

}  // namespace

bool isFileExist(const std::string& path) { return base::pathExists(path); }

bool isExpired(std::int32_t timestamp) { return base::nowUnix32() > timestamp; }

void ensurePathExist(const std::string& path) {
  std::string dir = directoryOf(path);
  KnownDirectories* known = knownDirectories();
  if (known && known->contains(dir)) return;
  if (!isFileExist(dir)) {
    base::logLine("Creating path [" + dir + "]");
    // Deliberately dropped: the read, write or removal that follows reports the failure.
    if (base::makeDirs(dir, 0700)) return;
  }
  if (known) known->remember(dir);
}

void watchStoreDirectories() {
  // For every message the server reads and removes the follower's file in the session
  // directory and the state file of the empty procedure name in the procedure directory's own
  // level, and most of the time neither exists: the entries of both are listed and kept current,
  // so those calls can be skipped while nothing is there.
  trackedDirectories = {std::string(kSessionDir), std::string(kProcedureDir)};
  watchRequested.store(true, std::memory_order_release);
}

bool isKnownAbsent(const std::string& path) {
  KnownDirectories* known = knownDirectories();
  if (!known) return false;
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return known->knownAbsent(directoryOf(path), name);
}

KnownEntriesScope::KnownEntriesScope() {
  if (scopesOpen++ == 0) readInScope = false;
}

KnownEntriesScope::~KnownEntriesScope() { --scopesOpen; }

std::error_code replaceStoreFile(const std::string& path, std::string_view data) {
  auto ec = base::replaceFileAtomic(path, data, 0600);
  KnownDirectories* known = knownDirectories();
  if (ec == std::errc::no_such_file_or_directory && known) {
    // Removed after it was last checked, before its watch event was read.
    known->forget(directoryOf(path));
    ensurePathExist(path);
    ec = base::replaceFileAtomic(path, data, 0600);
  }
  return ec;
}

std::error_code readStoreFile(const std::string& path, StoreRead& read) {
  read.path = path;
  return base::readFile(path, read.bytes, read.stamp);
}

bool holdsAlready(const StoreRead& read, const std::string& path, std::string_view bytes) {
  return read.path == path && read.bytes == bytes && base::stillUnchanged(path, read.stamp, 0600);
}

bool isSafeFileName(std::string_view name) {
  return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string unsafeNameText(std::string_view what, std::string_view name) {
  std::string text = "Refusing ";
  text += what;
  text += ' ';
  base::appendJsonString(text, name, false);
  text += ": it could name a file outside its directory";
  return text;
}

}  // namespace session
