/*
 * Saves one cache to a file in a fresh temporary directory and loads it into another, which stands
 * in for the next process. Cache time and wall time are separate values set by hand, so ages are
 * exact and nothing sleeps.
 */
#include "intake/retry_memory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>

#include "base/channel.hpp"
#include "base/files.hpp"

namespace intake {
namespace {

using namespace std::chrono_literals;
using Clock = RetryCache::Clock;

class RetryMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/retry-memory-XXXXXX";
    // mkdtemp overwrites the X's in place, so the pattern must be a writable array.
    dir = ::mkdtemp(pattern);
    path = dir + "/retry_memory.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::unique_ptr<RetryCache> make() {
    // The clock reads the fixture's `now` on each call, so advancing it moves every cache made
    // here, and none may outlive the fixture.
    return std::make_unique<RetryCache>(RetryCache::Settings{.window = 60s},
                                        [this] { return now; });
  }
  std::shared_ptr<message::ReplyChannel> channel() {
    return std::make_shared<message::ReplyChannel>(io.get_executor(), 1);
  }

  std::string dir, path;
  Clock::time_point now = Clock::time_point{} + 1000h;
  WallClock::time_point wall = WallClock::time_point{} + 480000h;
  boost::asio::io_context io;
};

TEST_F(RetryMemoryTest, ARestartAnswersRetriesWithTheSavedBytesInsideTheWindow) {
  auto before = make();
  // The explicit length keeps the bytes after the NUL: 5 + 1 + 4 = 10.
  const std::string reply = std::string("<xml>\0\xff\xe4\xbd\xa0", 10);  // any bytes
  auto old = before->admit("old", channel());
  before->complete(old.entry, "OLD");
  now += 40s;
  auto recent = before->admit("recent", channel());
  before->complete(recent.entry, reply);
  std::string error;
  ASSERT_EQ(saveRetryMemory(*before, path, wall, error), 2) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next process starts 30 s later: "old" is 70 s old by then, past the window.
  auto after = make();
  // Only the wall time moves: "recent" is 0 + 30 = 30 s old, inside the 60 s window.
  ASSERT_EQ(loadRetryMemory(*after, path, wall + 30s, error), 1) << error;
  EXPECT_FALSE(base::pathExists(path)) << "the file is read once";
  auto retry = channel();
  EXPECT_FALSE(after->admit("recent", retry).first);
  // `io` is never run, so the reply must already be in the channel when admit returns.
  EXPECT_EQ(base::tryReceive(*retry), reply);
  EXPECT_TRUE(after->admit("old", channel()).first);
  EXPECT_EQ(loadRetryMemory(*make(), path, wall, error), 0) << "no file: nothing";
}

TEST_F(RetryMemoryTest, ABrokenFileIsReportedAndRemoved) {
  // In turn: cut-off JSON, an array instead of an object, missing fields, and a reply that is not
  // base64.
  for (const char* text : {"{", "[]", R"({"Messages":[{"Identity":"x"}]})",
                           R"({"Messages":[{"Identity":"x","FirstSeen":1,"Reply":"%%",)"
                           R"("DeadlinePassed":false}]})"}) {
    // Written anew each round because the load removes it; a false result means success.
    ASSERT_FALSE(base::replaceFileAtomic(path, text));
    std::string error;
    EXPECT_EQ(loadRetryMemory(*make(), path, wall, error), -1) << text;
    EXPECT_NE(error, "") << text;
    EXPECT_FALSE(base::pathExists(path)) << text;
  }
}

}  // namespace
}  // namespace intake
