/*
 * Checks the existence, expiry, directory and name helpers with small case tables, using real
 * files where the answer depends on the file system. The clock reads kNow unless a test sets it.
 * watchStoreDirectories is not called here, so ensurePathExist asks the file system every time.
 */
#include "session/file_info.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "session/store_test_fixture.hpp"

namespace session {
namespace {

using testing::kNow;
using FileInfoTest = testing::StoreTest;

TEST_F(FileInfoTest, FileExistsUnlessNothingIsThere) {
  writeFile("file.txt", "x");
  std::filesystem::create_directory("dir");
  struct Case {
    std::string path;
    bool exists;
  } cases[] = {
      {"missing.txt", false},
      {"dir/missing.txt", false},
      {"file.txt", true},
      {"dir", true},
      // Not a "nothing exists" answer (ENOTDIR), so it counts as existing.
      {"file.txt/inner", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isFileExist(c.path), c.exists) << c.path;
}

// The comparison is strict, so a timestamp equal to the current second is still live. The extreme
// values confirm that no subtraction overflows.
TEST_F(FileInfoTest, ExpiredOnlyAfterTheCurrentSecond) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    std::int32_t timestamp;
    bool expired;
  } cases[] = {
      {kNow, false}, {kNow + 1, false}, {kMax, false}, {kNow - 1, true}, {0, true}, {kMin, true},
  };
  for (const auto& c : cases) EXPECT_EQ(isExpired(c.timestamp), c.expired) << c.timestamp;
}

TEST_F(FileInfoTest, ExpiryComparesTheClockCutToSigned32Bits) {
  // 2^31 + 5 seconds cut to signed 32 bits is INT32_MIN + 5, which lies before every time of
  // the present era.
  base::setClockForTest(base::SystemTime(std::chrono::seconds((std::int64_t{1} << 31) + 5)));
  EXPECT_FALSE(isExpired(kNow));
  EXPECT_FALSE(isExpired(0));
  // The cut clock is the minimum plus 5, so the minimum plus 4 is one second behind it and
  // expired.
  EXPECT_TRUE(isExpired(std::numeric_limits<std::int32_t>::min() + 4));
}

TEST_F(FileInfoTest, EnsurePathCreatesTheCleanedDirectoryWithEveryLevel) {
  struct Case {
    std::string path;
    std::string dir;  // created and named in the log line
  } cases[] = {
      {"a/b/c/file.json", "a/b/c"},
      {"procedure//u.json", "procedure"},
      {"x//y/./z/../f.json", "x/y"},
  };
  // For "x//y/./z/../f.json" the part before the last slash is cleaned by text alone: "z" is
  // cancelled by "..", leaving x/y, and z need not exist.
  for (const auto& c : cases) {
    clearLogs();
    ensurePathExist(c.path);
    EXPECT_EQ(logs(), std::vector<std::string>{"Creating path [" + c.dir + "]\n"}) << c.path;
    EXPECT_TRUE(std::filesystem::is_directory(c.dir)) << c.path;
  }
  EXPECT_EQ(mode("a"), 0700u);
  EXPECT_EQ(mode("a/b"), 0700u);
  EXPECT_EQ(mode("a/b/c"), 0700u);
}

TEST_F(FileInfoTest, EnsurePathDoesNothingWhenTheDirectoryExists) {
  std::filesystem::create_directories("have/this");
  // A path without a slash belongs to ".", and one ending in a slash names the directory itself,
  // so all four resolve to directories already present.
  for (const std::string path : {"have/this/f.json", "f.json", "./f.json", "have//this/"}) {
    ensurePathExist(path);
    EXPECT_TRUE(logs().empty()) << path;
  }
}

TEST_F(FileInfoTest, SafeFileNamesStayInTheirDirectory) {
  // Only the exact names "." and ".." are special; longer runs of dots, backslashes and non-ASCII
  // bytes are ordinary here.
  for (const std::string name : {"", "oABC-123_x", "...", ".x", "x..", "a\\b", "\xe7\x8e\x8b"}) {
    EXPECT_TRUE(isSafeFileName(name)) << name;
  }
  // The explicit length 3 keeps the NUL byte and the "b" after it; a plain literal would end at
  // "a" and pass.
  for (const std::string& name : std::vector<std::string>{
           ".", "..", "/", "a/b", "../x", "/etc/passwd", "x/", std::string("a\0b", 3)}) {
    EXPECT_FALSE(isSafeFileName(name)) << name;
  }
}

}  // namespace
}  // namespace session
