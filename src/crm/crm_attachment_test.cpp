/*
 * Checks the attachment cache through its blocking calls against real temporary directories, so
 * the returned name, the log text and the directory's contents can be compared as soon as a call
 * returns. No CRM is needed: a cache hit is a file the test writes itself, and a download is only
 * seen failing. The settings belong to the whole process, so each test that configures them sets
 * them back to empty, and the fixture does the same for its captured log. The move tests need no
 * settings and work on two directories, on separate file systems where the machine has them.
 */
#include "crm/crm_attachment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "config/config.hpp"

namespace crm {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the six X's in place, so `pattern` ends up holding the name of the new
// directory. An empty string means it could not be created.
std::string makeDir(const fs::path& parent) {
  std::string pattern = (parent / "crm-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names beginning with a dot are included, so a leftover temporary file shows up too. The order is
// unspecified: sort before comparing more than one name.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

// A path that cannot be examined counts as being on a different file system.
bool sameFileSystem(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

TEST(CrmAttachmentTest, AuthHeaderIsHttpBasic) {
  configure({"", "Aladdin", "open sesame", ""});
  EXPECT_EQ(crmAuthHeader(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");  // RFC 7617's example
  configure({});
}

TEST(CrmAttachmentTest, IdsAreLettersDigitsDashAndUnderscore) {
  for (const char* ok : {"a", "5f1e2d3c4b5a69788", "A-b_9", "-", "_"}) {
    EXPECT_TRUE(isValidAttachmentID(ok)) << ok;
  }
  // "%2F" fails on its percent sign, as nothing is decoded first; the two bytes of the UTF-8
  // letter fail because neither is an ASCII letter or digit.
  for (const char* bad : {"", ".", "..", "a/b", "/", "a.b", "&", "a&b=c", "%2F", "a b", "a\nb",
                          "\xc3\xa9", "a#b", "a?b"}) {
    EXPECT_FALSE(isValidAttachmentID(bad)) << bad;
  }
}

// An attachment directory, the captured log, and a CRM address where nothing listens.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeDir(fs::temp_directory_path());
    // With an empty name the next line would make "/" the attachment directory.
    ASSERT_FALSE(dir_.empty());
    configure({"http://127.0.0.1:9/crm", "", "", dir_ + "/"});
    base::setOutputSinkForTest([this](base::Stream s, std::string_view text) {
      if (s == base::Stream::log) log_ += text;
    });
  }
  void TearDown() override {
    // The sink holds `this`, so it must be gone before the fixture is destroyed.
    base::setOutputSinkForTest(nullptr);
    configure({});
    fs::remove_all(dir_);
  }
  std::string dir_;
  std::string log_;
};

TEST_F(CacheTest, InvalidIdIsLoggedAndGoesNowhere) {
  for (const char* bad : {"", ".", "a/b", "/", "&", "a.b", "%"}) {
    log_.clear();
    EXPECT_EQ(cachedAttachmentFor(bad), "") << bad;
    EXPECT_NE(log_.find("invalid fileID\n"), std::string::npos) << bad;
    EXPECT_EQ(log_.find("download"), std::string::npos) << bad;
    EXPECT_EQ(log_.find("saveURL"), std::string::npos) << bad;
  }
  EXPECT_TRUE(entries(dir_).empty());
}

TEST_F(CacheTest, CachedFileIsServedWithoutDownload) {
  std::ofstream(dir_ + "/crm_attach_abc") << "cached";
  EXPECT_EQ(cachedAttachmentFor("abc"), dir_ + "/crm_attach_abc");
  EXPECT_EQ(log_, "");
}

TEST_F(CacheTest, FailedDownloadLeavesNoCachedFile) {
  // The download returns an error before any move, and the final existence check then turns the
  // missing file into "".
  EXPECT_EQ(cachedAttachmentFor("abc"), "");
  EXPECT_NE(log_.find("download abc => " + dir_ + "/crm_attach_abc\n"), std::string::npos);
  EXPECT_TRUE(entries(dir_).empty());
}

TEST_F(CacheTest, AnIdTooLongForAFileNameIsNotFoundWithoutDownload) {
  // "crm_attach_" plus 300 letters is 311 bytes, above the usual limit of 255 for one file name,
  // so stat reports ENAMETOOLONG.
  EXPECT_EQ(cachedAttachmentFor(std::string(300, 'a')), "");
  EXPECT_EQ(log_, "");  // neither a download line nor a CRM request
  EXPECT_TRUE(entries(dir_).empty());
}

TEST_F(CacheTest, RemovesOnlyUnfinishedCopiesFromTheAttachmentDirectory) {
  const std::vector<std::string> leftovers = {".crm_attach_abc.tmp123456789",
                                              ".crm_attach_a-b_9.tmp000000001"};
  const std::vector<std::string> kept = {
      "crm_attach_abc",                // a cached attachment
      ".crm_attach_a.b.tmp123456789",  // not a valid id
      ".crm_attach_.tmp123456789",     // no id
      ".other.tmp123456789",           // not the cache's
      ".crm_attach_abc.tmp12345678",   // eight digits
  };
  for (const auto& f : leftovers) std::ofstream(dir_ + "/" + f) << "";
  for (const auto& f : kept) std::ofstream(dir_ + "/" + f) << "k";
  EXPECT_EQ(removeUnfinishedCopies(), leftovers.size());
  auto left = entries(dir_);
  std::sort(left.begin(), left.end());
  auto expected = kept;
  std::sort(expected.begin(), expected.end());
  // Comparing the full listing shows both that the leftovers went and that nothing else did.
  EXPECT_EQ(left, expected);
}

TEST(MoveFileTest, MovesWithinAndAcrossFileSystems) {
  std::string here = makeDir(fs::temp_directory_path());
  std::vector<std::string> targets{makeDir(fs::temp_directory_path())};
  // /dev/shm is usually a file system of its own: the rename there fails and the copy is used.
  if (fs::is_directory("/dev/shm") && !sameFileSystem("/dev/shm", here)) {
    targets.push_back(makeDir("/dev/shm"));
  }
  // Larger than the 65536-byte copy buffer: three full buffers make 196608 bytes and 3392 remain,
  // so the copy has to loop.
  std::string content(200000, 'p');
  for (const auto& there : targets) {
    ASSERT_FALSE(there.empty());
    std::ofstream(here + "/src", std::ios::binary) << content;
    std::ofstream(there + "/crm_attach_x") << "old";
    EXPECT_EQ(moveFileAtomic(here + "/src", there + "/crm_attach_x"), "") << there;
    EXPECT_EQ(slurp(there + "/crm_attach_x"), content) << there;
    EXPECT_FALSE(fs::exists(here + "/src")) << there;
    // A temporary file left beside the target would appear here as a second name.
    EXPECT_EQ(entries(there), std::vector<std::string>{"crm_attach_x"}) << there;
    fs::remove_all(there);
  }
  fs::remove_all(here);
  // Skipping comes last, so the move within one file system has been checked by then.
  if (targets.size() < 2) GTEST_SKIP() << "no second file system for the cross-device move";
}

TEST(MoveFileTest, FailedMoveKeepsTheSource) {
  std::string here = makeDir(fs::temp_directory_path());
  std::ofstream(here + "/src") << "data";
  // The source is unlinked only after a successful copy, so a move that fails earlier leaves it
  // whole for the next round.
  for (const std::string& to :
       {here + "/missing/crm_attach_x", std::string("/dev/shm/missing/x")}) {
    EXPECT_NE(moveFileAtomic(here + "/src", to), "") << to;
    EXPECT_EQ(slurp(here + "/src"), "data") << to;
  }
  fs::remove_all(here);
}

}  // namespace
}  // namespace crm
