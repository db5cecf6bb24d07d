// The access token in Redis, asked from the event loops: a process of its own, since the shared
// Redis clients are started once per process.
#include "platform/token_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <future>
#include <thread>

#include "base/event_loops.hpp"
#include "base/worker_pool.hpp"
#include "platform/platform_test_fixture.hpp"
#include "redis_server.hpp"
#include "store/async_redis.hpp"
#include "store/redis.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::PlatformTest;

constexpr const char* kPrefix = "acct:";

// Holds the only thread of the blocking pool until it goes out of scope: work that needs the
// pool meanwhile waits.
class PoolHeld {
 public:
  PoolHeld() {
    std::promise<void> started;
    auto running = started.get_future();
    base::blockingPool().post([&started, gate = release_.get_future().share()] {
      started.set_value();
      gate.wait();
    });
    running.wait();
  }
  ~PoolHeld() { release_.set_value(); }
  PoolHeld(const PoolHeld&) = delete;
  PoolHeld& operator=(const PoolHeld&) = delete;

 private:
  std::promise<void> release_;
};

class RedisTokenTest : public PlatformTest {
 protected:
  static void SetUpTestSuite() {
    PlatformTest::SetUpTestSuite();
    // One thread, so that a held pool shows every use of it.
    ASSERT_TRUE(base::setBlockingPoolLimit(1));
    redisDir_ = std::make_unique<testsupport::TempDir>();
    redis_ = std::make_unique<testsupport::RedisServer>(*redisDir_);
    ASSERT_TRUE(redis_->up());
    store::RedisOptions o;
    o.address = redis_->address();
    store::startSharedRedis(o, kPrefix);
    loops_ = new base::EventLoops(2);  // NOLINT(cppcoreguidelines-owning-memory): lives on
    store::startSharedAsyncRedis(o, *loops_);
    loops_->start();
  }
  static void TearDownTestSuite() {
    loops_->stop();  // before Redis goes, so that no connection sees it go
    PlatformTest::TearDownTestSuite();
  }
  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_TRUE(store::tookIt(redis().command({"FLUSHALL"})));
  }

  static store::RedisClient& redis() {
    static store::RedisClient client([] {
      store::RedisOptions o;
      o.address = redis_->address();
      return o;
    }());
    return client;
  }
  static std::string stored(const std::string& name) {
    return redis().command({"GET", std::string(kPrefix) + name}).text;
  }

  // getAccessTokenAsync on loop `loop`.
  static std::future<TokenResult> getOn(unsigned loop) {
    auto done = std::make_shared<std::promise<TokenResult>>();
    auto result = done->get_future();
    boost::asio::co_spawn(loops_->loop(loop), getAccessTokenAsync(),
                          [done](std::exception_ptr, TokenResult r) { done->set_value(r); });
    return result;
  }

  // Polls `ready` for a few seconds.
  static bool eventually(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return ready();
  }

  static inline std::unique_ptr<testsupport::TempDir> redisDir_;
  static inline std::unique_ptr<testsupport::RedisServer> redis_;
  static inline base::EventLoops* loops_ = nullptr;
};

// A renewal on the loops asks Redis and the platform while the blocking pool is held: only the
// fallback file's write waits for it. Two callers share the one renewal, and a later lookup
// finds the token in Redis with the pool still held.
TEST_F(RedisTokenTest, LookupAndRenewalOnTheLoopsUseNoBlockingThread) {
  behaviour(R"({"delay_ms":{"/cgi-bin/token":200}})");
  std::future<TokenResult> first;
  std::future<TokenResult> second;
  {
    PoolHeld held;
    first = getOn(0);
    second = getOn(1);
    ASSERT_TRUE(eventually([] { return !stored("access_token").empty(); }));
    ASSERT_EQ(issuedTokens().size(), 1u);
    EXPECT_NE(stored("access_token").find("\"" + issuedTokens()[0] + "\""), std::string::npos);
    // The file is written on the pool: the renewal is not over before that.
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  }
  TokenResult a = first.get();
  TokenResult b = second.get();
  ASSERT_EQ(issuedTokens().size(), 1u);
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(a.token, issuedTokens()[0]);
  EXPECT_EQ(b.token, issuedTokens()[0]);
  EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 1u);
  EXPECT_EQ(redis().command({"EXISTS", std::string(kPrefix) + "access_token:lock"}).integer, 0);
  EXPECT_NE(testsupport::readFile(tokenPath()).find(issuedTokens()[0]), std::string::npos);

  PoolHeld held;
  std::future<TokenResult> later = getOn(1);
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(later.get().token, issuedTokens()[0]);
  EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 1u);
}

// While another instance holds the renewal lock, a caller on a loop waits, without a thread, for
// the token that instance stores, and fetches none itself.
TEST_F(RedisTokenTest, ACallerOnALoopWaitsForTheTokenAnotherInstanceRenews) {
  const std::string lockKey = std::string(kPrefix) + "access_token:lock";
  ASSERT_EQ(redis().command({"SET", lockKey, "other", "PX", "10000"}).text, "OK");
  PoolHeld held;
  std::future<TokenResult> got = getOn(0);
  // The caller has tried the lock (a second SET, after the one above) and waits.
  ASSERT_TRUE(eventually([] {
    auto r = redis().command({"INFO", "commandstats"});
    auto pos = r.text.find("cmdstat_set:calls=");
    return pos != std::string::npos && std::stoi(r.text.substr(pos + 18)) >= 2;
  }));
  EXPECT_EQ(got.wait_for(0s), std::future_status::timeout);
  const std::string json = encodeAuthToken({"FROM_THE_OTHER", 7200, base::now()});
  ASSERT_EQ(redis().command({"SET", std::string(kPrefix) + "access_token", json}).text, "OK");
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  TokenResult r = got.get();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.token, "FROM_THE_OTHER");
  EXPECT_TRUE(requestsTo("/cgi-bin/token").empty());
  EXPECT_EQ(stored("access_token:lock"), "other");
}

}  // namespace
}  // namespace platform
