#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "files-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  std::string dir_;
};

TEST_F(FilesTest, ReplacesAFileWholeWithPermission0600AndLeavesNoTemporaryFile) {
  std::string path = dir_ + "/state.json";
  ASSERT_FALSE(replaceFileAtomic(path, "first, longer content"));
  ASSERT_FALSE(replaceFileAtomic(path, "second"));
  std::string text;
  ASSERT_FALSE(readFile(path, text));
  EXPECT_EQ(text, "second");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FilesTest, AFailedReplaceKeepsTheOldFile) {
  std::string path = dir_ + "/missing-dir/state.json";
  EXPECT_TRUE(replaceFileAtomic(path, "x"));
  EXPECT_FALSE(pathExists(path));

  std::string kept = dir_ + "/kept";
  ASSERT_FALSE(replaceFileAtomic(kept, "old"));
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  if (::access((dir_ + "/.").c_str(), W_OK) != 0) {  // root may write anyway
    EXPECT_TRUE(replaceFileAtomic(kept, "new"));
    std::string text;
    readFile(kept, text);
    EXPECT_EQ(text, "old");
  }
  ::chmod(dir_.c_str(), 0700);
}

TEST_F(FilesTest, ReadFileReportsAMissingFile) {
  std::string text = "stale";
  EXPECT_EQ(readFile(dir_ + "/none", text), std::errc::no_such_file_or_directory);
  EXPECT_EQ(text, "");
  EXPECT_TRUE(readFile(dir_, text));  // a directory cannot be read as a file
}

TEST_F(FilesTest, MakesNestedDirectoriesWithPermission0700) {
  std::string nested = dir_ + "/a/b/c";
  ASSERT_FALSE(makeDirs(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(nested), 0700u);
  EXPECT_FALSE(makeDirs(nested));  // already there
  EXPECT_TRUE(pathExists(nested));
  EXPECT_FALSE(pathExists(nested + "/none"));
}

TEST_F(FilesTest, CreatesTemporaryFilesExclusivelyWithNineRandomDigits) {
  std::string first, second;
  std::error_code ec;
  int a = createTempFile(dir_, "wechat_tarvo_", first, ec);
  int b = createTempFile(dir_, "wechat_tarvo_", second, ec);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ::close(a);
  ::close(b);
  EXPECT_NE(first, second);
  std::string name = fs::path(first).filename().string();
  ASSERT_EQ(name.size(), std::string("wechat_tarvo_").size() + 9);
  EXPECT_EQ(name.find_first_not_of("0123456789", 13), std::string::npos) << name;
  EXPECT_EQ(modeOf(first), 0600u);

  EXPECT_LT(createTempFile(dir_ + "/none", "x", first, ec), 0);
  EXPECT_TRUE(ec);
}

TEST(TempDir, FollowsTMPDIR) {
  const char* saved = std::getenv("TMPDIR");
  std::string restore = saved ? saved : "";
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(tempDir(), "/var/tmp");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(tempDir(), "/tmp");
  if (saved) {
    setenv("TMPDIR", restore.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace base
