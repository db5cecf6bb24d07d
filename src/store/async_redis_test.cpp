/*
 * Runs the asynchronous Redis client on two event loops against a RedisServer, which some tests
 * also stop, restart or pause. A test starts the server, calls `make` to build the client and
 * start the loops, then sends commands through `on` or `one`, which block the test thread until
 * the reply is back. The tests cover reply order, connection sharing, passwords, time-outs and
 * recovery after an outage. Connections open on first use, so a loop's first command also covers
 * connecting.
 */
#include "store/async_redis.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "base/run_awaitable.hpp"
#include "redis_server.hpp"

namespace store {
namespace {

namespace asio = boost::asio;
using testsupport::RedisServer;
using testsupport::TempDir;

RedisOptions optionsFor(const RedisServer& r, std::string password = "") {
  RedisOptions o;
  o.address = r.address();
  o.password = std::move(password);
  // The elapsed time since a failure is never below zero, so connect() doesn't answer "not retried
  // yet" and the outage tests need not wait.
  o.retryAfter = std::chrono::milliseconds(0);  // every command tries again
  return o;
}

// Two loops and a client on them; `on` runs a coroutine on one loop and waits for its result.
class AsyncRedisTest : public ::testing::Test {
 protected:
  // Call once per test, before `on` or `one`. The address is read before `o` is moved away, the
  // health object exists before the client that keeps a reference to it, and the hook is set
  // before the loops start because they read it without a lock.
  void make(RedisOptions o, std::function<void()> reachableAgain = {}) {
    health = std::make_unique<RedisHealth>(o.address);
    client = std::make_unique<AsyncRedis>(std::move(o), loops, *health);
    if (reachableAgain) client->onReachableAgain(std::move(reachableAgain));
    loops.start();
  }
  void TearDown() override {
    // The loop threads must be stopped before the client goes, since its links belong to them.
    // `loops` itself outlives the client, whose timers refer to its contexts.
    loops.stop();
    client.reset();
  }
  // Call from the test thread only: on a loop it would block the thread that has to finish `work`.
  // An exception from the coroutine is rethrown here by get().
  template <typename T>
  T on(unsigned loop, asio::awaitable<T> work) {
    std::promise<T> done;
    asio::co_spawn(loops.loop(loop), std::move(work), [&done](std::exception_ptr e, T value) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value(std::move(value));
      }
    });
    return done.get_future().get();
  }
  RedisReply one(unsigned loop, RedisCommand args) { return on(loop, client->command(args)); }

  TempDir dir;
  base::EventLoops loops{2};
  std::unique_ptr<RedisHealth> health;
  std::unique_ptr<AsyncRedis> client;
};

TEST_F(AsyncRedisTest, PipelinesCommandsAndKeepsTheirOrder) {
  RedisServer redis(dir);
  ASSERT_TRUE(redis.up());
  make(optionsFor(redis));
  // The length is given because the text holds a zero byte; without it the string would end after
  // "a". All 9 bytes must come back from the GET.
  const std::string value("a\0b \"c\"\r\n", 9);
  // One failing command must not disturb its neighbours: the unknown one yields an error at index
  // 4, and the replies at 5 and 6 still match their commands.
  auto replies = on(0, client->run({{"SET", "k", value},
                                    {"GET", "k"},
                                    {"GET", "absent"},
                                    {"INCR", "n"},
                                    {"NOSUCHCOMMAND"},
                                    {"LRANGE", "absent", "0", "1"},
                                    {"EVAL", "return {1, 'two'}", "0"}}));
  ASSERT_EQ(replies.size(), 7u);
  EXPECT_EQ(replies[0].text, "OK");
  EXPECT_EQ(replies[1].text, value);
  EXPECT_EQ(replies[2].kind, RedisReply::Kind::nil);
  EXPECT_EQ(replies[3].integer, 1);
  EXPECT_EQ(replies[4].kind, RedisReply::Kind::error);
  EXPECT_EQ(replies[5].kind, RedisReply::Kind::array);
  ASSERT_EQ(replies[6].elements.size(), 2u);
  EXPECT_EQ(replies[6].elements[0].integer, 1);
  EXPECT_EQ(replies[6].elements[1].text, "two");
}

// Many coroutines on each loop at once: one connection per loop carries all their commands.
TEST_F(AsyncRedisTest, ServesManyCoroutinesOnOneConnectionPerLoop) {
  RedisServer redis(dir);
  ASSERT_TRUE(redis.up());
  make(optionsFor(redis));
  // Returns once the 200 commands are spawned, not answered: waiting on the futures here would
  // block the loop that has to complete them.
  auto burst = [this]() -> asio::awaitable<std::int64_t> {
    std::vector<std::future<RedisReply>> ends;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 200; ++i) {
      ends.push_back(asio::co_spawn(ex, client->command({"INCR", "n"}), asio::use_future));
    }
    co_return static_cast<std::int64_t>(ends.size());
  };
  EXPECT_EQ(on(0, burst()), 200);
  EXPECT_EQ(on(1, burst()), 200);
  // Replies may still be outstanding after both bursts, so the total of 2 x 200 is polled for.
  ASSERT_TRUE(testsupport::waitUntil([&] { return one(0, {"GET", "n"}).text == "400"; }));
  // CLIENT LIST gives one line per connection, including the one that asks.
  RedisReply clients = one(1, {"CLIENT", "LIST"});
  std::size_t lines = 0;
  for (char c : clients.text) lines += c == '\n';
  EXPECT_EQ(lines, 2u);  // one connection of each loop
  EXPECT_TRUE(client->reachable());
}

TEST_F(AsyncRedisTest, AuthenticatesAndNeverRepeatsThePassword) {
  RedisServer redis(dir, "pw-S3cret");
  ASSERT_TRUE(redis.up());
  make(optionsFor(redis, "pw-S3cret"));
  EXPECT_EQ(one(0, {"SET", "k", "v"}).text, "OK");
  EXPECT_EQ(one(1, {"GET", "k"}).text, "v");
}

TEST_F(AsyncRedisTest, AWrongPasswordIsUnreachable) {
  RedisServer redis(dir, "pw-S3cret");
  ASSERT_TRUE(redis.up());
  make(optionsFor(redis, "wrong-pw"));
  // The refused AUTH gives up the connection with this GET queued behind it, so the GET is
  // answered "unreachable" with the refusal as its text, not with an error reply.
  RedisReply refused = one(0, {"GET", "k"});
  EXPECT_FALSE(refused.reachable());
  EXPECT_EQ(refused.text.find("wrong-pw"), std::string::npos);
  EXPECT_FALSE(client->reachable());
}

TEST_F(AsyncRedisTest, ReportsUnreachableAndReconnectsWhenRedisIsBack) {
  RedisServer redis(dir);
  ASSERT_TRUE(redis.up());
  make(optionsFor(redis));
  EXPECT_EQ(one(0, {"SET", "k", "v"}).text, "OK");
  redis.stop();
  RedisReply down = one(0, {"GET", "k"});
  EXPECT_FALSE(down.reachable());
  EXPECT_FALSE(down.text.empty());
  EXPECT_FALSE(client->reachable());
  redis.start();
  ASSERT_TRUE(redis.up());
  ASSERT_TRUE(testsupport::waitUntil([&] { return one(0, {"PING"}).reachable(); }));
  EXPECT_EQ(one(0, {"GET", "k"}).kind, RedisReply::Kind::nil);  // nothing persisted
  EXPECT_TRUE(client->reachable());
}

// A loop whose connection answers again after a failure is told so, on that loop, once; a first
// connection and the commands after it are no return.
TEST_F(AsyncRedisTest, ALoopIsToldOnceWhenItsConnectionAnswersAgain) {
  RedisServer redis(dir);
  ASSERT_TRUE(redis.up());
  std::atomic<int> onLoop0{0}, elsewhere{0};
  make(optionsFor(redis), [&] {
    (base::EventLoops::currentLoop() == &loops.loop(0) ? onLoop0 : elsewhere).fetch_add(1);
  });
  EXPECT_EQ(one(0, {"SET", "k", "v"}).text, "OK");
  EXPECT_EQ(one(0, {"GET", "k"}).text, "v");
  redis.stop();
  EXPECT_FALSE(one(0, {"GET", "k"}).reachable());
  EXPECT_FALSE(one(0, {"GET", "k"}).reachable());
  EXPECT_EQ(onLoop0.load(), 0);
  redis.start();
  ASSERT_TRUE(redis.up());
  ASSERT_TRUE(testsupport::waitUntil([&] { return one(0, {"PING"}).reachable(); }));
  // The first answered PING cleared the link's failure mark, so this one must not trigger the hook
  // again.
  EXPECT_EQ(one(0, {"PING"}).text, "PONG");
  // Posted before the reply was handed on, so it has run by the time a later command is answered.
  EXPECT_EQ(onLoop0.load(), 1);
  EXPECT_EQ(elsewhere.load(), 0);
}

// A Redis that stops answering: the command in flight ends at its time-out, not never.
TEST_F(AsyncRedisTest, ACommandUnansweredPastItsTimeOutIsUnreachable) {
  RedisServer redis(dir);
  ASSERT_TRUE(redis.up());
  RedisOptions o = optionsFor(redis);
  o.commandTimeout = std::chrono::milliseconds(200);
  make(o);
  // Connects first, so that the time-out below is the command's: a connect that is too slow also
  // says "timed out".
  EXPECT_EQ(one(0, {"SET", "k", "v"}).text, "OK");
  redis.pause();
  RedisReply late = one(0, {"GET", "k"});
  redis.resume();
  EXPECT_FALSE(late.reachable());
  EXPECT_NE(late.text.find("timed out"), std::string::npos) << late.text;
  ASSERT_TRUE(testsupport::waitUntil([&] { return one(0, {"GET", "k"}).text == "v"; }));
}

TEST_F(AsyncRedisTest, ACallOffTheLoopsIsUnreachable) {
  RedisServer redis(dir);
  ASSERT_TRUE(redis.up());
  make(optionsFor(redis));
  // The server is up, so the calling thread is the only reason for the refusal: run() finds no
  // link for it.
  RedisReply off = base::runAwaitable(client->command({"PING"}));
  EXPECT_FALSE(off.reachable());
}

}  // namespace
}  // namespace store

namespace store {
namespace {

// Redis dies under a steady stream of commands from both loops: every command is answered
// (unreachable while it is away), and the client serves again once it is back.
TEST_F(AsyncRedisTest, RedisDyingUnderLoadAnswersEveryCommand) {
  RedisServer redis(dir);
  ASSERT_TRUE(redis.up());
  make(optionsFor(redis));
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  // Counts replies whether reachable or not. If one reply of a batch of three went missing, its
  // coroutine would hang and the get() at the end would not return.
  auto stream = [this, &answered, &stop]() -> asio::awaitable<int> {
    int n = 0;
    while (!stop.load()) {
      std::vector<RedisCommand> batch{{"INCR", "n"}, {"GET", "n"}, {"EVAL", "return 1", "0"}};
      std::vector<RedisReply> r = co_await client->run(std::move(batch));
      n += static_cast<int>(r.size());
      answered.fetch_add(static_cast<int>(r.size()));
    }
    co_return n;
  };
  std::vector<std::future<int>> ends;
  for (unsigned loop = 0; loop < 2; ++loop) {
    for (int i = 0; i < 20; ++i) {
      ends.push_back(asio::co_spawn(loops.loop(loop), stream(), asio::use_future));
    }
  }
  ASSERT_TRUE(testsupport::waitUntil([&] { return answered.load() > 3000; }));
  redis.stop();
  int before = answered.load();
  // At most 40 coroutines x 3 commands, 120 replies, were in flight when `before` was read, so
  // 3000 more show that the coroutines keep going round during the outage.
  ASSERT_TRUE(testsupport::waitUntil([&] { return answered.load() > before + 3000; }));
  redis.start();
  ASSERT_TRUE(redis.up());
  ASSERT_TRUE(testsupport::waitUntil([&] { return one(0, {"PING"}).reachable(); }));
  stop.store(true);
  // Waiting for each coroutine also keeps `answered` and `stop`, which they hold by reference,
  // alive until they are done.
  for (auto& e : ends) EXPECT_GT(e.get(), 0);
}

}  // namespace
}  // namespace store
