#include "base/files.hpp"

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

}  // namespace

std::error_code readFile(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lastError();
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

std::error_code replaceFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp;
  std::error_code ec;
  int fd = createTempFile(dir, "." + base + ".tmp", tmp, ec, mode);
  if (fd < 0) return ec;
  ec = writeAllFd(fd, data);
  if (::close(fd) != 0 && !ec) ec = lastError();
  if (!ec && ::rename(tmp.c_str(), path.c_str()) != 0) ec = lastError();
  if (ec) ::unlink(tmp.c_str());
  return ec;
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
