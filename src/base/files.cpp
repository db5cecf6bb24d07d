#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

namespace base {
namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

// The test hook: set only by tests, before the threads that use files start.
std::function<void(FileOp, const std::string&)>& fileObserver() {
  static std::function<void(FileOp, const std::string&)> observer;
  return observer;
}
bool observed = false;

void observe(FileOp op, const std::string& path) {
  if (observed) fileObserver()(op, path);
}

// A file modified this recently before it was read may change again within the same tick of
// the file system's clock (coarse, and on network file systems the server's) and keep its
// modification time.
constexpr std::time_t kSettleSeconds = 1;

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Reads the rest of the open file `fd` into `out`, then closes it.
std::error_code readAllFd(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = lastError();
      ::close(fd);
      out.clear();
      return ec;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

std::error_code writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

unsigned randomNineDigits() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<unsigned>(0, 999999999)(rng);
}

// Errors of open(O_TMPFILE) that mean the file system (or an old kernel) has no unnamed files.
bool isTmpfileUnsupported(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// Errors of linking an unnamed file that mean the way is closed, not that the directory failed:
// /proc is not mounted, or AT_EMPTY_PATH needs a privilege the process lacks.
bool isLinkUnsupported(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::operation_not_permitted;
}

// Gives the unnamed file `fd` the name dir + "/" + prefix + nine random digits, retrying on
// names already taken; sets `path` on success.
std::error_code linkTempName(int fd, const std::string& dir, std::string_view prefix,
                             std::string& path) {
  std::string self = fmt::format("/proc/self/fd/{}", fd);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = fmt::format("{}/{}{:09}", dir, prefix, randomNineDigits());
    int r = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    if (r != 0 && errno == ENOENT) r = ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    if (r == 0) {
      path = std::move(name);
      return {};
    }
    if (errno != EEXIST) break;
  }
  return lastError();
}

}  // namespace

std::error_code readFile(const std::string& path, std::string& out) {
  observe(FileOp::read, path);
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lastError();
  return readAllFd(fd, out);
}

std::error_code readFile(const std::string& path, std::string& out, FileStamp& stamp) {
  observe(FileOp::read, path);
  out.clear();
  stamp = FileStamp{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lastError();
  // Taken before the bytes: a change made while they are read shows in a later status.
  struct stat st {};
  timespec now{};
  if (::fstat(fd, &st) == 0 && ::clock_gettime(CLOCK_REALTIME, &now) == 0) {
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
    stamp.changed = st.st_ctim;
    stamp.mode = st.st_mode & 07777;
    stamp.owner = st.st_uid;
    // Only the content's time decides: a later write sets it to the tick of its own. The time
    // of the last change of status is compared in stillUnchanged all the same.
    stamp.settled = S_ISREG(st.st_mode) && st.st_mtim.tv_sec + kSettleSeconds < now.tv_sec;
  }
  return readAllFd(fd, out);
}

bool stillUnchanged(const std::string& path, const FileStamp& stamp, mode_t mode) {
  if (!stamp.settled) return false;
  observe(FileOp::check, path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_dev == stamp.device && st.st_ino == stamp.inode && st.st_size == stamp.size &&
         sameTime(st.st_mtim, stamp.modified) && sameTime(st.st_ctim, stamp.changed) &&
         (st.st_mode & 07777) == mode && stamp.mode == mode && st.st_uid == stamp.owner &&
         st.st_uid == ::geteuid();
}

void setFileObserverForTest(std::function<void(FileOp, const std::string& path)> observer) {
  observed = static_cast<bool>(observer);
  fileObserver() = std::move(observer);
}

std::error_code replaceFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return replaceFileAtomicWith(
      path, [data](int fd) { return writeAllFd(fd, data); }, mode);
}

std::error_code replaceFileAtomicWith(const std::string& path,
                                      const std::function<std::error_code(int fd)>& fill,
                                      mode_t mode) {
  observe(FileOp::replace, path);
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string prefix = "." + (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp";
  std::string tmp;
  std::error_code ec;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd >= 0) {
    ec = fill(fd);
    bool linkRefused = false;
    if (!ec) {
      ec = linkTempName(fd, dir, prefix, tmp);
      linkRefused = ec && isLinkUnsupported(ec);
    }
    if (::close(fd) != 0 && !ec) ec = lastError();
    if (!linkRefused) {
      if (!ec && ::rename(tmp.c_str(), path.c_str()) != 0) ec = lastError();
      if (ec && !tmp.empty()) ::unlink(tmp.c_str());
      return ec;
    }
    // The unnamed file could not be given a name (no /proc, no privilege): write a named one.
  } else if (!isTmpfileUnsupported(errno)) {
    return lastError();
  }
  fd = createTempFile(dir, prefix, tmp, ec, mode);
  if (fd < 0) return ec;
  ec = fill(fd);
  if (::close(fd) != 0 && !ec) ec = lastError();
  if (!ec && ::rename(tmp.c_str(), path.c_str()) != 0) ec = lastError();
  if (ec) ::unlink(tmp.c_str());
  return ec;
}

std::optional<std::string_view> replacedNameOf(std::string_view tempName) {
  constexpr std::string_view kTmp = ".tmp";
  constexpr std::size_t kDigits = 9;
  if (tempName.size() < 1 + kTmp.size() + kDigits || tempName.front() != '.') return std::nullopt;
  std::string_view digits = tempName.substr(tempName.size() - kDigits);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::string_view rest = tempName.substr(1, tempName.size() - 1 - kDigits);
  if (!rest.ends_with(kTmp)) return std::nullopt;
  return rest.substr(0, rest.size() - kTmp.size());
}

std::size_t removeReplaceLeftovers(const std::string& dir,
                                   const std::function<bool(std::string_view name)>& isOwn) {
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 0;
  DIR* listing = ::fdopendir(dirFd);
  if (!listing) {
    ::close(dirFd);
    return 0;
  }
  std::size_t removed = 0;
  while (dirent* entry = ::readdir(listing)) {
    auto replaced = replacedNameOf(entry->d_name);
    if (!replaced || !isOwn(*replaced)) continue;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      regular =
          ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular && ::unlinkat(dirFd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);  // closes dirFd too
  return removed;
}

std::size_t removeReplaceLeftoversOf(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return removeReplaceLeftovers(dir, [&name](std::string_view n) { return n == name; });
}

bool pathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

std::error_code makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::string partial;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    if (!partial.empty() && ::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return lastError();
    }
    pos = next + 1;
  }
  return {};
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? std::string(t) : std::string("/tmp");
}

int createTempFile(const std::string& dir, std::string_view prefix, std::string& path,
                   std::error_code& ec, mode_t mode) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = fmt::format("{}/{}{:09}", dir, prefix, randomNineDigits());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      ec.clear();
      return fd;
    }
    if (errno != EEXIST) break;
  }
  ec = lastError();
  path.clear();
  return -1;
}

}  // namespace base
