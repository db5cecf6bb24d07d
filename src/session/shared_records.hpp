#pragma once
// Session records and chat states in the shared Redis (store::sharedRedis()), for several
// instances of one account: the same JSON bytes as the files, under
//
//   KeyPrefix + "session:" + OpenID
//   KeyPrefix + "procedure:" + procedure + ":" + OpenID
//
// each kept a day past its own Expire (readers apply the Expire rules exactly as to a file; the
// extra day only lets Redis drop what nobody will read). While Redis is unreachable the callers
// use the files instead. Every call blocks on Redis: only from the blocking pool.
#include <cstdint>
#include <optional>
#include <string>

namespace session {

// Outcome of a read: `reachable` false when Redis is off or could not be asked (use the file).
struct SharedRead {
  bool reachable = false;
  std::optional<std::string> text;  // nullopt: no such record
};

bool sharedRecordsOn();  // the Redis setting is present
// The Redis keys of a session record and a chat state; the empty text without Redis.
std::string sessionKey(const std::string& openID);
std::string stateKey(const std::string& openID, const std::string& procedure);

SharedRead readShared(const std::string& key);
// True when Redis took the record (expiring a day after `expire`, a Unix second).
bool writeShared(const std::string& key, const std::string& text, std::int32_t expire);
// True when Redis removed the record or had none.
bool removeShared(const std::string& key);

}  // namespace session
