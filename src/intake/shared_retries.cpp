#include "intake/shared_retries.hpp"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "store/async_redis.hpp"

namespace intake {
namespace {

namespace asio = boost::asio;
using store::RedisReply;

constexpr std::chrono::milliseconds kPollEvery{50};
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Claims the key for ARGV[1] (a lease of ARGV[2] ms) unless someone holds it; else returns what
// it holds. One round trip either way.
constexpr const char* kClaim =
    "if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return 1 end "
    "return redis.call('GET', KEYS[1])";
// Renews the lease only while it is still this holder's.
constexpr const char* kRenew =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then "
    "return redis.call('PEXPIRE', KEYS[1], ARGV[2]) end return 0";

std::string keyOf(const std::string& identity) { return store::redisKey("retry:" + identity); }

// "P" + this process's random name: the value of its claims.
const std::string& claimValue() {
  static const std::string value = [] {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) base::logFatal("no secure random bytes for a claim");
    return "P" + base::encodeHexLower(
                     std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  }();
  return value;
}

std::string windowSeconds(std::chrono::milliseconds window) {
  return std::to_string(
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(window).count()));
}

store::RedisCommand claimCommand(const std::string& key) {
  return {"EVAL", kClaim, "1", key, claimValue(), std::to_string(kLeaseLife.count())};
}

// The claim's reply: claimed, or what the key held (nil when it lapsed meanwhile).
bool claimed(const RedisReply& r) { return r.kind == RedisReply::Kind::integer; }

}  // namespace

class SharedLease : public std::enable_shared_from_this<SharedLease> {
 public:
  SharedLease(const asio::any_io_executor& ex, std::string key, std::string window)
      : key(std::move(key)), window(std::move(window)), timer(ex) {}

  // Renews the claim every kRenewEvery until it ends.
  void keep() {
    timer.expires_after(kRenewEvery);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->ended) return;
      asio::co_spawn(self->timer.get_executor(), self->renew(), asio::detached);
    });
  }

  asio::awaitable<void> renew() {
    auto self = shared_from_this();
    store::AsyncRedis* redis = store::sharedAsyncRedis();
    store::RedisCommand renewal{"EVAL", kRenew,       "1",
                                key,    claimValue(), std::to_string(kLeaseLife.count())};
    RedisReply r = co_await redis->command(std::move(renewal));
    // A claim another instance has taken over is not renewed again; Redis away: try again.
    if (!ended && !(r.kind == RedisReply::Kind::integer && r.integer == 0)) keep();
  }

  const std::string key;
  const std::string window;
  asio::steady_timer timer;
  bool ended = false;
};

asio::awaitable<std::shared_ptr<SharedLease>> claimSharedIdentity(
    const std::string& identity, std::chrono::milliseconds window) {
  store::AsyncRedis* redis = store::sharedAsyncRedis();
  auto ex = co_await asio::this_coro::executor;
  auto lease = std::make_shared<SharedLease>(ex, keyOf(identity), windowSeconds(window));
  if (!redis) co_return lease;
  store::RedisCommand claim = claimCommand(lease->key);
  RedisReply r = co_await redis->command(std::move(claim));
  // Taken only when Redis answered that the identity is there already.
  if (claimed(r) || !r.reachable() || r.kind == RedisReply::Kind::error) {
    if (claimed(r)) lease->keep();
    co_return lease;
  }
  co_return nullptr;
}

asio::awaitable<SharedOutcome> awaitSharedReply(const std::string& identity,
                                                std::chrono::milliseconds limit,
                                                std::chrono::milliseconds window) {
  SharedOutcome out;
  store::AsyncRedis* redis = store::sharedAsyncRedis();
  if (!redis) co_return out;
  auto ex = co_await asio::this_coro::executor;
  const std::string key = keyOf(identity);
  auto giveUp = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(ex);
  while (std::chrono::steady_clock::now() < giveUp) {
    store::RedisCommand get{"GET", key};
    RedisReply r = co_await redis->command(std::move(get));
    if (!r.reachable() || r.kind == RedisReply::Kind::error) break;
    if (r.kind == RedisReply::Kind::nil) {
      // Neither a reply nor a live claim: its holder died before storing the reply.
      auto lease = std::make_shared<SharedLease>(ex, key, windowSeconds(window));
      store::RedisCommand claim = claimCommand(key);
      RedisReply c = co_await redis->command(std::move(claim));
      if (claimed(c)) {
        base::logLine("retry of an earlier message (" + identity +
                      "): the claim of the instance that had it lapsed; taken over, handled here");
        lease->keep();
        out.taken = std::move(lease);
        co_return out;
      }
      if (!c.reachable()) break;
      r = std::move(c);
    }
    if (r.isString() && r.text.starts_with("R")) {
      out.reply = r.text.substr(1);
      co_return out;
    }
    if (r.isString() && r.text == "D") break;
    timer.expires_after(kPollEvery);
    co_await timer.async_wait(kTuple);
  }
  co_return out;
}

void publishSharedReply(const std::shared_ptr<SharedLease>& lease, const std::string& reply,
                        bool late) {
  if (!lease) return;
  lease->ended = true;
  lease->timer.cancel();
  store::AsyncRedis* redis = store::sharedAsyncRedis();
  if (!redis) return;
  // Kept for the retry window, whoever holds the claim now: either reply answers the message.
  // A lost write leaves the others to take the claim over when its lease lapses.
  store::RedisCommand set{"SET", lease->key, late ? "D" : "R" + reply, "EX", lease->window};
  asio::co_spawn(lease->timer.get_executor(), redis->command(std::move(set)), asio::detached);
}

}  // namespace intake
