#include "intake/shared_retries.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/worker_pool.hpp"
#include "store/redis.hpp"

namespace intake {
namespace {

constexpr std::chrono::milliseconds kPollEvery{50};
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

std::string keyOf(const std::string& identity) { return store::redisKey("retry:" + identity); }

}  // namespace

boost::asio::awaitable<bool> claimSharedIdentity(const std::string& identity,
                                                 std::chrono::milliseconds window) {
  store::RedisClient* redis = store::sharedRedis();
  if (!redis) co_return true;
  std::string key = keyOf(identity);
  std::string seconds = std::to_string(
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(window).count()));
  // Named, not a temporary inside co_await (g++ 12 destroys such temporaries twice).
  auto claim = [redis, key, seconds] {
    return redis->command({"SET", key, "P", "NX", "EX", seconds});
  };
  store::RedisReply r = co_await base::runBlocking(base::blockingPool(), std::move(claim));
  // Taken only when Redis answered that the identity is there already.
  co_return r.kind != store::RedisReply::Kind::nil;
}

boost::asio::awaitable<std::string> awaitSharedReply(const std::string& identity,
                                                     std::chrono::milliseconds limit) {
  store::RedisClient* redis = store::sharedRedis();
  if (!redis) co_return std::string();
  std::string key = keyOf(identity);
  auto giveUp = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < giveUp) {
    auto get = [redis, key] { return redis->command({"GET", key}); };
    store::RedisReply r = co_await base::runBlocking(base::blockingPool(), std::move(get));
    if (!r.reachable() || r.kind == store::RedisReply::Kind::nil) break;
    if (r.isString() && r.text.starts_with("R")) co_return r.text.substr(1);
    if (r.isString() && r.text == "D") break;
    timer.expires_after(kPollEvery);
    co_await timer.async_wait(kTuple);
  }
  co_return std::string();
}

void publishSharedReply(const std::string& identity, const std::string& reply, bool late) {
  store::RedisClient* redis = store::sharedRedis();
  if (!redis) return;
  base::blockingPool().post([redis, key = keyOf(identity), value = late ? "D" : "R" + reply] {
    // Only while the claim lives, and with its expiry; a lost write leaves the others to
    // time out on their own and answer with the empty body.
    redis->command({"SET", key, value, "XX", "KEEPTTL"});
  });
}

}  // namespace intake
