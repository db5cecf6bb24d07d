#include "platform/token_store.hpp"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/worker_pool.hpp"
#include "platform/settings.hpp"
#include "store/async_redis.hpp"
#include "store/redis.hpp"

namespace platform {
namespace {

using store::RedisReply;

// How long a renewal may hold the lock; a holder that dies frees it after this.
constexpr std::chrono::milliseconds kLockLife{10000};
// How often a waiting instance looks for the stored token, and how long it waits in all before
// it fetches on its own (past this the holder is gone or Redis misbehaves).
constexpr std::chrono::milliseconds kPollEvery{50};
constexpr std::chrono::milliseconds kWaitAtMost = kLockLife * 2;

// Releases the lock only when it still holds this renewal's value.
constexpr const char* kCompareAndDelete =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
    "return 0";

// Decodes a stored record as the file reader does: content that is not a JSON object is no
// token.
AuthToken decodeStored(const std::string& text) {
  std::string ignored;
  auto v = base::parseJson(text, ignored);
  if (!v || !v->is_object()) return AuthToken{};
  return decodeAuthToken(*v, ignored);
}

// The token a GET of the token's key answered; nullopt when Redis could not be asked.
std::optional<AuthToken> storedIn(const RedisReply& r) {
  if (r.isString()) return decodeStored(r.text);
  if (r.kind == RedisReply::Kind::nil) return AuthToken{};
  return std::nullopt;
}

store::RedisCommand getCommand() { return {"GET", store::redisKey("access_token")}; }

// The command that stores `t` in place of the stored record.
store::RedisCommand saveCommand(const AuthToken& t) {
  const std::string key = store::redisKey("access_token");
  // A record that has expired already is the same as none.
  if (t.ExpireIn <= 0) return {"DEL", key};
  // Expires with the token (a lifetime beyond a century is cut to one).
  std::int64_t seconds = std::min<std::int64_t>(t.ExpireIn, std::int64_t{100} * 365 * 86400);
  return {"SET", key, encodeAuthToken(t), "EX", std::to_string(seconds)};
}

store::RedisCommand lockCommand(const std::string& lockKey, const std::string& mine) {
  return {"SET", lockKey, mine, "NX", "PX", std::to_string(kLockLife.count())};
}

store::RedisCommand releaseCommand(const std::string& lockKey, const std::string& mine) {
  return {"EVAL", kCompareAndDelete, "1", lockKey, mine};
}

// The token in Redis; nullopt when Redis cannot be asked.
std::optional<AuthToken> loadFromRedis(store::RedisClient& redis) {
  return storedIn(redis.command(getCommand()));
}

// One command from a coroutine on a loop: through the loop's own connection, or, on a loop the
// asynchronous client does not serve, through the blocking one on the blocking pool.
boost::asio::awaitable<RedisReply> ask(store::RedisCommand args) {
  store::AsyncRedis* redis = store::sharedAsyncRedis();
  if (redis && redis->servesThisThread()) {
    RedisReply r = co_await redis->command(std::move(args));
    co_return r;
  }
  auto blocking = [args = std::move(args)] { return store::sharedRedis()->command(args); };
  co_return co_await base::runBlocking(base::blockingPool(), std::move(blocking));
}

boost::asio::awaitable<std::optional<AuthToken>> loadFromRedisAsync() {
  RedisReply r = co_await ask(getCommand());
  co_return storedIn(r);
}

std::string randomValue() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) base::logFatal("no secure random bytes for a lock");
  return base::encodeHexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

boost::asio::awaitable<StoredToken> TokenStore::loadAsync() {
  auto work = [this] { return load(); };
  co_return co_await base::runBlocking(base::blockingPool(), std::move(work));
}

boost::asio::awaitable<std::string> TokenStore::saveAsync(AuthToken t) {
  auto work = [this, t = std::move(t)] { return save(t); };
  co_return co_await base::runBlocking(base::blockingPool(), std::move(work));
}

// A read of the small token file costs the loop less than a trip to the pool.
boost::asio::awaitable<StoredToken> FileTokenStore::loadAsync() { co_return load(); }

StoredToken FileTokenStore::load() {
  TokenFileResult read = readTokenFromFile(settings().tokenFile);
  // A missing file is simply no token; one that exists but cannot be read is not.
  if (!read.err.empty() && !read.missing) return {AuthToken{}, read.err};
  return {std::move(read.token), ""};
}

std::string FileTokenStore::save(const AuthToken& t) {
  const std::string& path = settings().tokenFile;
  if (std::error_code ec = writeTokenToFile(encodeAuthToken(t), path)) {
    return path + ": " + ec.message();
  }
  return {};
}

StoredToken RedisTokenStore::load() {
  if (auto t = loadFromRedis(*store::sharedRedis())) return {*t, ""};
  return file_.load();
}

std::string RedisTokenStore::save(const AuthToken& t) {
  RedisReply r = store::sharedRedis()->command(saveCommand(t));
  std::string fileErr = file_.save(t);
  if (store::tookIt(r)) return {};
  // Stored when the file took it; Redis has it again after the next renewal.
  return fileErr;
}

boost::asio::awaitable<StoredToken> RedisTokenStore::loadAsync() {
  std::optional<AuthToken> t = co_await loadFromRedisAsync();
  if (t) co_return StoredToken{std::move(*t), ""};
  co_return co_await file_.loadAsync();
}

boost::asio::awaitable<std::string> RedisTokenStore::saveAsync(AuthToken t) {
  RedisReply r = co_await ask(saveCommand(t));
  std::string fileErr = co_await file_.saveAsync(t);
  if (store::tookIt(r)) co_return std::string{};
  co_return fileErr;
}

TokenFileResult RedisTokenStore::renewAlone(const std::function<bool(const AuthToken&)>& usable,
                                            const std::function<TokenFileResult()>& fetch) {
  store::RedisClient& redis = *store::sharedRedis();
  const std::string lockKey = store::redisKey("access_token:lock");
  const std::string mine = randomValue();
  const auto giveUp = std::chrono::steady_clock::now() + kWaitAtMost;
  while (std::chrono::steady_clock::now() < giveUp) {
    RedisReply got = redis.command(lockCommand(lockKey, mine));
    if (!store::tookIt(got)) break;  // fetch on our own
    if (got.kind == RedisReply::Kind::status) {
      // The lock is ours. A renewal that released it just before may have stored a token.
      std::optional<AuthToken> stored = loadFromRedis(redis);
      TokenFileResult result;
      if (stored && usable(*stored)) {
        result.token = std::move(*stored);
      } else {
        result = fetch();
      }
      redis.command(releaseCommand(lockKey, mine));
      return result;
    }
    // Another instance renews: wait for what it stores.
    std::this_thread::sleep_for(kPollEvery);
    std::optional<AuthToken> stored = loadFromRedis(redis);
    if (!stored) break;
    if (usable(*stored)) {
      TokenFileResult result;
      result.token = std::move(*stored);
      return result;
    }
  }
  return fetch();
}

// renewAlone on a loop: the same commands, and a wait that holds no thread.
boost::asio::awaitable<TokenFileResult> RedisTokenStore::renewAloneAsync(
    std::function<bool(const AuthToken&)> usable, AsyncFetch fetch) {
  const std::string lockKey = store::redisKey("access_token:lock");
  const std::string mine = randomValue();
  const auto giveUp = std::chrono::steady_clock::now() + kWaitAtMost;
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < giveUp) {
    RedisReply got = co_await ask(lockCommand(lockKey, mine));
    if (!store::tookIt(got)) break;  // fetch on our own
    if (got.kind == RedisReply::Kind::status) {
      // The lock is ours. A renewal that released it just before may have stored a token.
      std::optional<AuthToken> stored = co_await loadFromRedisAsync();
      TokenFileResult result;
      if (stored && usable(*stored)) {
        result.token = std::move(*stored);
      } else {
        result = co_await fetch();
      }
      RedisReply released = co_await ask(releaseCommand(lockKey, mine));
      (void)released;
      co_return result;
    }
    // Another instance renews: wait for what it stores.
    pause.expires_after(kPollEvery);
    auto waited = co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)waited;
    std::optional<AuthToken> stored = co_await loadFromRedisAsync();
    if (!stored) break;
    if (usable(*stored)) {
      TokenFileResult result;
      result.token = std::move(*stored);
      co_return result;
    }
  }
  co_return co_await fetch();
}

TokenStore& tokenStore() {
  static FileTokenStore file;
  static RedisTokenStore shared;
  if (store::sharedRedis()) return shared;
  return file;
}

}  // namespace platform
