/*
 * Runs the file helpers against a real directory and checks what is on disk afterwards: contents,
 * permission bits and the number of names left. FilesTest gives each of its tests a fresh
 * directory and deletes it at the end, so a count of entries shows whether a temporary file stayed
 * behind. A std::error_code is true when it holds an error, so ASSERT_FALSE around a call demands
 * that it succeeded. The tests outside the fixture create no files.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace base {
namespace {

namespace fs = std::filesystem;

std::error_code lastErrno() { return {errno, std::system_category()}; }

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable buffer, and `pattern` holds the
    // real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "files-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static mode_t modeOf(const std::string& path) {
    // Zeroed first: when stat fails the result is 0, which equals no mode expected here.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  // Counts names that start with a dot too, so a leftover such as ".state.json.tmp123456789" is
  // seen.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  std::string dir_;
};

TEST_F(FilesTest, ReplacesAFileWholeWithPermission0600AndLeavesNoTemporaryFile) {
  std::string path = dir_ + "/state.json";
  // The second content is shorter, so the tail of the first would show if the new bytes were
  // merely written over the old ones.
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
  // Creating or renaming a file needs write permission on the directory, not on the file. Only
  // EXPECT checks follow, so the mode is restored after a failed check as well and TearDown can
  // delete the contents.
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  if (::access((dir_ + "/.").c_str(), W_OK) != 0) {  // root may write anyway
    EXPECT_TRUE(replaceFileAtomic(kept, "new"));
    std::string text;
    readFile(kept, text);
    EXPECT_EQ(text, "old");
  }
  ::chmod(dir_.c_str(), 0700);
}

TEST_F(FilesTest, AnAbandonedReplaceLeavesTheOldFileAndNothingElse) {
  std::string path = dir_ + "/state.json";
  ASSERT_FALSE(replaceFileAtomic(path, "old"));
  auto fail = [](int fd) {
    (void)::write(fd, "half", 4);
    return std::make_error_code(std::errc::no_space_on_device);
  };
  EXPECT_EQ(replaceFileAtomicWith(path, fail), std::errc::no_space_on_device);
  std::string text;
  ASSERT_FALSE(readFile(path, text));
  EXPECT_EQ(text, "old");
  EXPECT_EQ(entries(), 1u);

  auto fill = [](int fd) { return ::write(fd, "new", 3) == 3 ? std::error_code() : lastErrno(); };
  ASSERT_FALSE(replaceFileAtomicWith(path, fill, 0600));
  ASSERT_FALSE(readFile(path, text));
  EXPECT_EQ(text, "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(entries(), 1u);
}

// A process killed in the middle of a write: the old file stays whole. Where the file system has
// unnamed files nothing else is left; elsewhere the named temporary file stays, and the sweep
// recognises and removes it.
TEST_F(FilesTest, AProcessKilledMidWriteLeavesTheOldFileWhole) {
  std::string path = dir_ + "/state.json";
  ASSERT_FALSE(replaceFileAtomic(path, "old"));
  // The unnamed file opened here vanishes at close, so the probe adds no entry to the directory.
  int probe = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY, 0600);
  bool unnamedFiles = probe >= 0;
  if (probe >= 0) ::close(probe);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // SIGKILL cannot be caught, so no cleanup code of the child runs. If the replace returned after
  // all, _exit would end the child normally and the WIFSIGNALED check below would fail.
  if (child == 0) {
    (void)replaceFileAtomicWith(path, [](int fd) {
      (void)::write(fd, "partial", 7);
      ::raise(SIGKILL);
      // Not reached, but it gives the lambda the return type that std::function needs.
      return std::error_code();
    });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  std::string text;
  ASSERT_FALSE(readFile(path, text));
  EXPECT_EQ(text, "old");
  if (unnamedFiles) {
    EXPECT_EQ(entries(), 1u);
  } else {
    EXPECT_EQ(removeReplaceLeftoversOf(path), 1u);
    EXPECT_EQ(entries(), 1u);
  }
}

// The shortest match has 14 bytes: 1 for the dot, 0 for the name, 4 for ".tmp" and 9 digits. It
// yields an empty name, which is still a match and differs from nullopt.
TEST(ReplacedName, RecognisesOnlyTheExactTemporaryNamePattern) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> replaced;
  } cases[] = {
      {".u1.json.tmp123456789", "u1.json"},
      {"..json.tmp000000000", ".json"},
      {".token.tmp999999999", "token"},
      {"..tmp123456789", ""},
      {".u1.json.tmp12345678", std::nullopt},    // eight digits
      {".u1.json.tmp1234567890", std::nullopt},  // ten digits
      {".u1.json.tmp12345678x", std::nullopt},
      {"u1.json.tmp123456789", std::nullopt},  // no leading dot
      {".u1.json.tm123456789", std::nullopt},
      {".u1.json", std::nullopt},
      {"", std::nullopt},
      {".tmp123456789", std::nullopt},  // too short to hold "." + name + ".tmp"
  };
  for (const auto& c : cases) EXPECT_EQ(replacedNameOf(c.name), c.replaced) << c.name;
}

TEST_F(FilesTest, RemovesOnlyLeftoversOfTheGivenFiles) {
  for (const char* f : {".a.json.tmp123456789", ".a.json.tmp000000002", ".b.txt.tmp123456789",
                        "a.json", ".a.json.tmp1234", "x.tmp123456789"}) {
    ASSERT_FALSE(replaceFileAtomic(dir_ + "/" + f, ""));
  }
  // With this directory and the link below there are 8 entries; the sweep takes the two that
  // belong to a.json, which leaves 6. ".b.txt.tmp123456789" fits the pattern, but isJson refuses
  // "b.txt".
  ASSERT_FALSE(makeDirs(dir_ + "/.d.json.tmp123456789"));
  ASSERT_EQ(::symlink("a.json", (dir_ + "/.l.json.tmp123456789").c_str()), 0);

  auto isJson = [](std::string_view name) { return name.ends_with(".json"); };
  EXPECT_EQ(removeReplaceLeftovers(dir_, isJson), 2u);
  for (const char* kept : {".b.txt.tmp123456789", "a.json", ".a.json.tmp1234", "x.tmp123456789",
                           ".d.json.tmp123456789", ".l.json.tmp123456789"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ + "/" + kept))) << kept;
  }
  EXPECT_EQ(entries(), 6u);
  EXPECT_EQ(removeReplaceLeftoversOf(dir_ + "/b.txt"), 1u);
  EXPECT_EQ(removeReplaceLeftoversOf(dir_ + "/b.txt"), 0u);
  EXPECT_EQ(removeReplaceLeftovers(dir_ + "/missing", isJson), 0u);
}

TEST_F(FilesTest, ReadFileReportsAMissingFile) {
  // Non-empty beforehand, to show that a failed read clears it.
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
  // Certain, not just likely: the first file still exists, so O_EXCL refuses its name for the
  // second.
  EXPECT_NE(first, second);
  std::string name = fs::path(first).filename().string();
  ASSERT_EQ(name.size(), std::string("wechat_tarvo_").size() + 9);
  // The prefix has 13 bytes, so the search starts at the first digit of a 22-byte name.
  EXPECT_EQ(name.find_first_not_of("0123456789", 13), std::string::npos) << name;
  EXPECT_EQ(modeOf(first), 0600u);

  EXPECT_LT(createTempFile(dir_ + "/none", "x", first, ec), 0);
  EXPECT_TRUE(ec);
}

TEST(TempDir, FollowsTMPDIR) {
  const char* saved = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv.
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
