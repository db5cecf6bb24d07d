/*
 * Exercises the client against a Redis server that each test starts for itself in a temporary
 * directory. The tests cover reply kinds, reuse of connections, use from many threads, passwords,
 * and recovery after the server was stopped and started again. The shared options switch off the
 * pause after a failure, so a command sent right after a restart already tries to connect.
 */
#include "store/redis.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "redis_server.hpp"

namespace store {
namespace {

using testsupport::RedisServer;
using testsupport::TempDir;

RedisOptions optionsFor(const RedisServer& r, std::string password = "") {
  RedisOptions o;
  o.address = r.address();
  o.password = std::move(password);
  o.retryAfter = std::chrono::milliseconds(0);  // every command tries again
  return o;
}

TEST(RedisClient, SetsAndGetsBinarySafeValuesOverReusedConnections) {
  TempDir dir;
  RedisServer redis(dir);
  ASSERT_TRUE(redis.up());
  RedisClient client(optionsFor(redis));
  // The explicit length of 9 is needed: built from the literal alone, the string would end at the
  // zero byte and hold just "a".
  const std::string value("a\0b \"c\"\r\n", 9);
  EXPECT_EQ(client.command({"SET", "k", value}).text, "OK");
  for (int i = 0; i < 3; ++i) {
    RedisReply got = client.command({"GET", "k"});
    ASSERT_TRUE(got.isString());
    EXPECT_EQ(got.text, value);
  }
  EXPECT_EQ(client.command({"GET", "absent"}).kind, RedisReply::Kind::nil);
  // NX sets a key only when it is absent; "k" exists, so Redis answers nil and leaves the value
  // alone.
  EXPECT_EQ(client.command({"SET", "k", "x", "NX"}).kind, RedisReply::Kind::nil);
  EXPECT_EQ(client.command({"INCR", "n"}).integer, 1);
  EXPECT_EQ(client.command({"NOSUCHCOMMAND"}).kind, RedisReply::Kind::error);
  // One connection served them all, an error reply included.
  std::int64_t first = client.command({"CLIENT", "ID"}).integer;
  EXPECT_GT(first, 0);
  EXPECT_EQ(client.command({"NOSUCHCOMMAND"}).kind, RedisReply::Kind::error);
  // The same connection id after an error reply shows that the connection went back to the pool
  // instead of being replaced.
  EXPECT_EQ(client.command({"CLIENT", "ID"}).integer, first);
}

TEST(RedisClient, ServesManyThreadsAtOnceOnAFewConnections) {
  TempDir dir;
  RedisServer redis(dir);
  ASSERT_TRUE(redis.up());
  RedisOptions o = optionsFor(redis);
  // Eight threads may hold eight connections at once, but no more than two are kept when they come
  // back, so surplus ones are closed and reopened under load.
  o.maxIdle = 2;
  RedisClient client(o);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&client] {
      for (int i = 0; i < 50; ++i) client.command({"INCR", "n"});
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 50 increments; a lost or repeated command would change the sum.
  EXPECT_EQ(client.command({"GET", "n"}).text, "400");
  EXPECT_TRUE(client.reachable());
}

TEST(RedisClient, AuthenticatesWithThePassword) {
  TempDir dir;
  RedisServer redis(dir, "pw-S3cret");
  ASSERT_TRUE(redis.up());
  RedisClient good(optionsFor(redis, "pw-S3cret"));
  EXPECT_EQ(good.command({"SET", "k", "v"}).text, "OK");
  RedisClient wrong(optionsFor(redis, "wrong"));
  RedisReply refused = wrong.command({"GET", "k"});
  // A failed AUTH ends inside take(), so the command itself is not sent and the reply is
  // `unreachable`. Without a password the connection is made, and it is Redis that answers the
  // command with an error.
  EXPECT_FALSE(refused.reachable());
  EXPECT_EQ(refused.text.find("wrong"), std::string::npos);  // the password is not repeated
  RedisClient none(optionsFor(redis));
  EXPECT_EQ(none.command({"GET", "k"}).kind, RedisReply::Kind::error);  // NOAUTH
}

TEST(RedisClient, ReportsUnreachableAndReconnectsWhenRedisIsBack) {
  TempDir dir;
  RedisServer redis(dir);
  ASSERT_TRUE(redis.up());
  RedisClient client(optionsFor(redis));
  EXPECT_EQ(client.command({"SET", "k", "v"}).text, "OK");
  redis.stop();
  // This command takes the idle connection left by the SET, finds it dead and reports that without
  // a second try.
  RedisReply down = client.command({"GET", "k"});
  EXPECT_FALSE(down.reachable());
  EXPECT_FALSE(client.reachable());
  EXPECT_FALSE(down.text.empty());
  redis.start();
  ASSERT_TRUE(redis.up());
  // A nil reply, unlike `unreachable`, needs a working connection, so the dead one has been
  // replaced.
  EXPECT_EQ(client.command({"GET", "k"}).kind, RedisReply::Kind::nil);  // nothing persisted
  EXPECT_TRUE(client.reachable());
}

}  // namespace
}  // namespace store
