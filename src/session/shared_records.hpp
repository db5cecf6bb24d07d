#pragma once
// Session records and chat states in the shared Redis, for several instances of one account:
// the same JSON bytes as the files, under
//
//   KeyPrefix + "session:" + OpenID
//   KeyPrefix + "procedure:" + procedure + ":" + OpenID
//
// each kept a day past its own Expire (readers apply the Expire rules exactly as to a file; the
// extra day only lets Redis drop what nobody will read). Beside each record Redis keeps the time
// (Unix milliseconds) of its last write or removal under the record's key + "@at".
//
// Every record is written through: to Redis and to this instance's file. Reads ask Redis first
// and use the file only while Redis is unreachable. A write Redis did not take (it was away) is
// owed: kept and sent again as soon as a loop reaches Redis (and before the next records any
// loop reads or writes); it then applies only when Redis holds nothing newer (by the "@at"
// time), so a decision taken on the local copy during an outage never undoes a newer record
// another instance wrote meanwhile.
//
// On the event loops the records of a message are read and written through a SharedRecords:
// its reads are one round trip (a script), its writes are sent without waiting. The store's
// functions (getCurrentSession, isInProc, setCurrentState, ...) consult the SharedRecords in use
// on the calling thread; without one they call Redis with the blocking client (pool threads).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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
// True when Redis took the record (expiring a day after `expire`, a Unix second), or, with a
// SharedRecords in use, where the write is queued, when Redis is reachable.
bool writeShared(const std::string& key, const std::string& text, std::int32_t expire);
// True when Redis removed the record or had none (or the removal is queued, as above).
bool removeShared(const std::string& key);

// The records of one step of a message's handling on a loop. Not thread-safe: one coroutine.
class SharedRecords {
 public:
  // Reads the session record of `openID` and the chat state of the procedure it names, in one
  // round trip (two when the script read the record's procedure differently from this code).
  boost::asio::awaitable<void> fetchSession(const std::string& openID);
  // Sends the writes the store's calls queued, with any this loop still owes Redis. `wait`:
  // until Redis has answered (so another loop reading next sees them).
  boost::asio::awaitable<void> send(bool wait);

  // Redis is known to hold no record under `key` (read in an earlier step of the same session):
  // removing it sends nothing.
  void knownAbsent(const std::string& key) { known_[key] = SharedRead{true, std::nullopt}; }
  // Whether the fetch found no record under `key`.
  bool absent(const std::string& key) const {
    auto it = known_.find(key);
    return it != known_.end() && it->second.reachable && !it->second.text;
  }

  // While it lives, the store's calls on this thread use `records`. Never across a co_await.
  class Use {
   public:
    explicit Use(SharedRecords& records);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    SharedRecords* previous_;
  };

  struct Write {
    std::string key;
    std::optional<std::string> text;  // nullopt: a removal
    std::int64_t expireAt = 0;        // Unix second (sets)
    std::int64_t atMs = 0;            // when it was decided
  };

 private:
  friend SharedRead readShared(const std::string& key);
  friend bool writeShared(const std::string& key, const std::string& text, std::int32_t expire);
  friend bool removeShared(const std::string& key);

  std::unordered_map<std::string, SharedRead> known_;
  std::vector<Write> writes_;
};

// Writes Redis is still owed (kept since it did not take them), every loop.
std::size_t owedSharedWrites();

// Start-up, from main, after store::startSharedAsyncRedis and before the loops run: owed writes
// go out without waiting for a message. A loop whose connection answers again after a failure
// sends them at once; while Redis stays away the loop where they became owed tries them again
// each RedisOptions::retryAfter (at least 100 ms), which is also how an instance that gets no
// message finds out that Redis is back. Once Redis has taken all of them one line says how many
// ("redis <addr>: <n> owed writes sent again, <m> of them dropped for a newer record there").
void startOwedWrites();

}  // namespace session
