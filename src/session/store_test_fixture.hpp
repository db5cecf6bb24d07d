#pragma once
// Test fixture of the session store: every test runs in a fresh temporary working directory,
// with the log captured line by line, the clock fixed and the umask at 022.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/timefmt.hpp"

namespace session::testing {

// The fixed current second of every test.
inline constexpr std::int32_t kNow = 1700000000;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldDir_ = std::filesystem::current_path();
    std::string pattern = base::tempDir() + "/session_store_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    rootDir_ = pattern;
    workDir_ = rootDir_ / "work";
    std::filesystem::create_directory(workDir_);
    std::filesystem::current_path(workDir_);
    oldUmask_ = ::umask(022);
    base::setClockForTest(base::SystemTime(std::chrono::seconds(kNow)));
    base::setOutputSinkForTest([this](base::Stream s, std::string_view line) {
      if (s != base::Stream::log) return;
      std::lock_guard lock(mutex_);
      // Drop the "YYYY/MM/DD HH:MM:SS " prefix; keep the line end.
      logs_.emplace_back(line.size() >= 20 ? line.substr(20) : line);
    });
  }

  void TearDown() override {
    base::setOutputSinkForTest(nullptr);
    base::setClockForTest(std::nullopt);
    ::umask(oldUmask_);
    std::filesystem::current_path(oldDir_);
    std::error_code ignored;
    std::filesystem::remove_all(rootDir_, ignored);
  }

  // Log lines so far, without their time prefix, each with its line end.
  std::vector<std::string> logs() {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  void clearLogs() {
    std::lock_guard lock(mutex_);
    logs_.clear();
  }

  static void writeFile(const std::string& path, const std::string& content) {
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
    std::ofstream(path, std::ios::binary) << content;
  }
  // As writeFile, as the store leaves a file it wrote a while ago: permission bits 0600, last
  // modified an hour before now.
  static void writeSettledFile(const std::string& path, const std::string& content) {
    writeFile(path, content);
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static bool exists(const std::string& path) { return std::filesystem::exists(path); }
  // Permission bits of the file or directory at `path`.
  static unsigned mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // The working directory of the test is rootDir_/work, so that a file created outside it shows
  // up in rootDir_.
  std::filesystem::path rootDir_;
  std::filesystem::path workDir_;

  // Entries of rootDir_ and below, relative to rootDir_, sorted.
  std::vector<std::string> everything() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(rootDir_)) {
      out.push_back(std::filesystem::relative(e.path(), rootDir_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path oldDir_;
  mode_t oldUmask_ = 022;
  std::mutex mutex_;
  std::vector<std::string> logs_;
};

// Counts the store's file operations on each path while alive (base::setFileObserverForTest).
class FileOpCounts {
 public:
  FileOpCounts() {
    base::setFileObserverForTest([this](base::FileOp op, const std::string& path) {
      std::lock_guard lock(mutex_);
      ++counts_[op][path];
    });
  }
  ~FileOpCounts() { base::setFileObserverForTest(nullptr); }
  FileOpCounts(const FileOpCounts&) = delete;
  FileOpCounts& operator=(const FileOpCounts&) = delete;

  int reads(const std::string& path) { return count(base::FileOp::read, path); }
  int replaces(const std::string& path) { return count(base::FileOp::replace, path); }
  // Replacements of any file.
  int allReplaces() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [path, c] : counts_[base::FileOp::replace]) n += c;
    return n;
  }

 private:
  int count(base::FileOp op, const std::string& path) {
    std::lock_guard lock(mutex_);
    return counts_[op][path];
  }
  std::mutex mutex_;
  std::map<base::FileOp, std::map<std::string, int>> counts_;
};

// Makes every write beyond `limit` bytes fail with EFBIG while alive, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    oldSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit lowered = old_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldSignal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old_ {};
  void (*oldSignal_)(int) = SIG_DFL;
};

}  // namespace session::testing
