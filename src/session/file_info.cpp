#include "session/file_info.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/timefmt.hpp"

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

// The directory part of `path`: everything before the last "/", cleaned.
std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(std::string_view(path).substr(0, slash + 1));
}

// Directories known to exist, each with its inotify watch. Safe from any thread; `mutex` guards
// the maps.
class KnownDirectories {
 public:
  bool enabled() const { return fd_ >= 0; }

  bool contains(const std::string& dir) {
    if (!enabled()) return false;
    std::lock_guard lock(mutex_);
    return byPath_.contains(dir);
  }

  // Watches `dir` and each directory above it (up to the working directory, for a relative
  // path), so that removing or moving any of them forgets `dir`.
  void remember(const std::string& dir) {
    if (!enabled() || dir == "." || dir == "/") return;
    std::lock_guard lock(mutex_);
    for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
      std::string level = dir.substr(0, end);
      if (!byPath_.contains(level)) {
        int wd = inotify_add_watch(fd_, level.c_str(), IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        if (wd < 0) return;  // not watchable (not a directory, out of watches): keep checking
        byPath_[level] = wd;
        byWatch_[wd] = level;
      }
      if (end == std::string::npos) break;
    }
  }

  // Forgets the directory of watch `wd` and every known directory below it.
  void forgetWatch(int wd) {
    std::lock_guard lock(mutex_);
    auto it = byWatch_.find(wd);
    if (it == byWatch_.end()) return;
    forgetLocked(it->second);
  }

  void forget(const std::string& dir) {
    std::lock_guard lock(mutex_);
    forgetLocked(dir);
  }

  // Starts reading the watch events on `loop`.
  void start(boost::asio::io_context& loop) {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) return;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
      base::logf("cannot watch the session directories ({}); checking them on every use",
                 std::generic_category().message(errno));
      return;
    }
    fd_ = fd;
    stream_ = std::make_unique<boost::asio::posix::stream_descriptor>(loop, fd);
    readEvents();
  }

 private:
  void forgetLocked(const std::string& dir) {
    std::string below = dir + "/";
    for (auto it = byPath_.begin(); it != byPath_.end();) {
      if (it->first == dir || it->first.starts_with(below)) {
        inotify_rm_watch(fd_, it->second);  // already gone for a removed directory: harmless
        byWatch_.erase(it->second);
        it = byPath_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void readEvents() {
    stream_->async_read_some(
        boost::asio::buffer(events_), [this](boost::system::error_code ec, std::size_t n) {
          if (ec) {
            // Without events the cache could go stale: check every directory from now on.
            base::logf("watching the session directories failed ({}); checking them on every use",
                       ec.message());
            std::lock_guard lock(mutex_);
            byPath_.clear();
            byWatch_.clear();
            return;
          }
          for (std::size_t at = 0; at + sizeof(inotify_event) <= n;) {
            inotify_event event;
            std::memcpy(&event, events_.data() + at, sizeof event);
            if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) {
              if (event.mask & IN_Q_OVERFLOW) {
                std::lock_guard lock(mutex_);
                byPath_.clear();
                byWatch_.clear();
              } else {
                forgetWatch(event.wd);
              }
            }
            at += sizeof(inotify_event) + event.len;
          }
          readEvents();
        });
  }

  std::mutex mutex_;
  std::unordered_map<std::string, int> byPath_;
  std::unordered_map<int, std::string> byWatch_;
  std::atomic<int> fd_{-1};
  std::unique_ptr<boost::asio::posix::stream_descriptor> stream_;
  alignas(inotify_event) std::array<char, 4096> events_{};
};

KnownDirectories& knownDirectories() {
  static KnownDirectories* known = new KnownDirectories;  // lives as long as the process
  return *known;
}

}  // namespace

bool isFileExist(const std::string& path) { return base::pathExists(path); }

bool isExpired(std::int32_t timestamp) { return base::nowUnix32() > timestamp; }

void ensurePathExist(const std::string& path) {
  std::string dir = directoryOf(path);
  auto& known = knownDirectories();
  if (known.contains(dir)) return;
  if (!isFileExist(dir)) {
    base::logLine("Creating path [" + dir + "]");
    // Deliberately dropped: the read, write or removal that follows reports the failure.
    if (base::makeDirs(dir, 0700)) return;
  }
  known.remember(dir);
}

void watchStoreDirectories(boost::asio::io_context& loop) { knownDirectories().start(loop); }

std::error_code replaceStoreFile(const std::string& path, std::string_view data) {
  auto ec = base::replaceFileAtomic(path, data, 0600);
  if (ec == std::errc::no_such_file_or_directory && knownDirectories().enabled()) {
    // Removed after it was last checked, before its watch event was read.
    knownDirectories().forget(directoryOf(path));
    ensurePathExist(path);
    ec = base::replaceFileAtomic(path, data, 0600);
  }
  return ec;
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
