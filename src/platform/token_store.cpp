#include "platform/token_store.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <thread>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/settings.hpp"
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

// The token in Redis; nullopt when Redis cannot be asked.
std::optional<AuthToken> loadFromRedis(store::RedisClient& redis) {
  RedisReply r = redis.command({"GET", store::redisKey("access_token")});
  if (r.isString()) return decodeStored(r.text);
  if (r.kind == RedisReply::Kind::nil) return AuthToken{};
  return std::nullopt;
}

std::string randomValue() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) base::logFatal("no secure random bytes for a lock");
  return base::encodeHexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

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
  store::RedisClient& redis = *store::sharedRedis();
  const std::string key = store::redisKey("access_token");
  RedisReply r;
  if (t.ExpireIn <= 0) {
    // A record that has expired already is the same as none.
    r = redis.command({"DEL", key});
  } else {
    // Expires with the token (a lifetime beyond a century is cut to one).
    std::int64_t seconds = std::min<std::int64_t>(t.ExpireIn, std::int64_t{100} * 365 * 86400);
    r = redis.command({"SET", key, encodeAuthToken(t), "EX", std::to_string(seconds)});
  }
  std::string fileErr = file_.save(t);
  if (r.reachable() && r.kind != RedisReply::Kind::error) return {};
  // Stored when the file took it; Redis has it again after the next renewal.
  return fileErr;
}

TokenFileResult RedisTokenStore::renewAlone(const std::function<bool(const AuthToken&)>& usable,
                                            const std::function<TokenFileResult()>& fetch) {
  store::RedisClient& redis = *store::sharedRedis();
  const std::string lockKey = store::redisKey("access_token:lock");
  const std::string mine = randomValue();
  const auto giveUp = std::chrono::steady_clock::now() + kWaitAtMost;
  while (std::chrono::steady_clock::now() < giveUp) {
    RedisReply got =
        redis.command({"SET", lockKey, mine, "NX", "PX", std::to_string(kLockLife.count())});
    if (!got.reachable() || got.kind == RedisReply::Kind::error) break;  // fetch on our own
    if (got.kind == RedisReply::Kind::status) {
      // The lock is ours. A renewal that released it just before may have stored a token.
      std::optional<AuthToken> stored = loadFromRedis(redis);
      TokenFileResult result;
      if (stored && usable(*stored)) {
        result.token = std::move(*stored);
      } else {
        result = fetch();
      }
      redis.command({"EVAL", kCompareAndDelete, "1", lockKey, mine});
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

TokenStore& tokenStore() {
  static FileTokenStore file;
  static RedisTokenStore shared;
  if (store::sharedRedis()) return shared;
  return file;
}

}  // namespace platform
