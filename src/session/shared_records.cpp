#include "session/shared_records.hpp"

#include <algorithm>

#include "base/timefmt.hpp"
#include "store/redis.hpp"

namespace session {
namespace {

constexpr std::int64_t kGraceSeconds = 86400;

bool answered(const store::RedisReply& r) {
  return r.reachable() && r.kind != store::RedisReply::Kind::error;
}

}  // namespace

bool sharedRecordsOn() { return store::sharedRedis() != nullptr; }

// Without Redis the keys are never used: the empty text, so the file path pays nothing for them.
std::string sessionKey(const std::string& openID) {
  if (!store::sharedRedis()) return {};
  return store::redisKey("session:" + openID);
}

std::string stateKey(const std::string& openID, const std::string& procedure) {
  if (!store::sharedRedis()) return {};
  return store::redisKey("procedure:" + procedure + ":" + openID);
}

SharedRead readShared(const std::string& key) {
  SharedRead out;
  store::RedisClient* redis = store::sharedRedis();
  if (!redis) return out;
  store::RedisReply r = redis->command({"GET", key});
  if (!answered(r)) return out;
  out.reachable = true;
  if (r.isString()) out.text = std::move(r.text);
  return out;
}

bool writeShared(const std::string& key, const std::string& text, std::int32_t expire) {
  store::RedisClient* redis = store::sharedRedis();
  if (!redis) return false;
  // A record whose Expire has passed is still kept for the grace period, as a file would be.
  std::int64_t at = std::max<std::int64_t>(expire, base::nowUnix32()) + kGraceSeconds;
  return answered(redis->command({"SET", key, text, "EXAT", std::to_string(at)}));
}

bool removeShared(const std::string& key) {
  store::RedisClient* redis = store::sharedRedis();
  if (!redis) return false;
  return answered(redis->command({"DEL", key}));
}

}  // namespace session
