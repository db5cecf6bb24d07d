#include "session/shared_records.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/event_loops.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/timefmt.hpp"
#include "store/async_redis.hpp"
#include "store/redis.hpp"

namespace session {
namespace {

using store::RedisCommand;
using store::RedisReply;

constexpr std::int64_t kGraceSeconds = 86400;

// Reads the session record (KEYS[1]) and the chat state of the procedure it names (ARGV[1] +
// procedure + ":" + ARGV[2]); returns {session, procedure, state}.
constexpr const char* kReadSession = R"lua(
local s = redis.call('GET', KEYS[1])
local proc = ''
if s then
  local ok, v = pcall(cjson.decode, s)
  if ok and type(v) == 'table' then
    local p = v['Procedure']
    if p == nil then
      for k, val in pairs(v) do
        if type(k) == 'string' and string.lower(k) == 'procedure' then p = val break end
      end
    end
    if type(p) == 'string' then proc = p end
  end
end
local st = redis.call('GET', ARGV[1] .. proc .. ':' .. ARGV[2])
return {s or false, proc, st or false})lua";

// Sets (ARGV[2] == "set": the text ARGV[3], expiring at ARGV[4]) or removes the record KEYS[1]
// decided at ARGV[1] ms, unless Redis holds a later decision (KEYS[2]).
constexpr const char* kWrite = R"lua(
local t = redis.call('GET', KEYS[2])
if t and tonumber(t) > tonumber(ARGV[1]) then return 0 end
if ARGV[2] == 'set' then
  redis.call('SET', KEYS[1], ARGV[3], 'EXAT', ARGV[4])
  redis.call('SET', KEYS[2], ARGV[1], 'EXAT', ARGV[4])
else
  redis.call('DEL', KEYS[1])
  redis.call('SET', KEYS[2], ARGV[1], 'EX', 86400)
end
return 1)lua";

bool answered(const RedisReply& r) { return store::tookIt(r); }

thread_local SharedRecords* inUse = nullptr;

// Writes Redis did not take, by key (the latest decision of each), for every loop: a follower's
// next message may be read on another loop. `mutex` guards the map; `count` lets the common case
// (nothing owed) skip it.
struct Owed {
  SharedRecords::Write write;
  bool inFlight = false;  // sent again by some loop, not yet answered
};
std::mutex owedMutex;
std::unordered_map<std::string, Owed> owed;
std::atomic<std::size_t> owedCount{0};
// Owed writes Redis took since the map was last empty, and how many of them it dropped for a
// newer record: told once, when nothing is owed any more. Guarded by owedMutex.
std::size_t owedSent = 0;
std::size_t owedDropped = 0;

// Whether owed writes are sent again on their own (startOwedWrites), and whether a try is
// waiting on some loop's timer (one at a time is enough: the map is every loop's).
std::atomic<bool> resending{false};
std::atomic<bool> resendArmed{false};

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t expireAt(std::int32_t expire) {
  // A record whose Expire has passed is still kept for the grace period, as a file would be.
  return std::max<std::int64_t>(expire, base::nowUnix32()) + kGraceSeconds;
}

RedisCommand writeCommand(const SharedRecords::Write& w) {
  RedisCommand c{"EVAL", kWrite, "2", w.key, w.key + "@at", std::to_string(w.atMs)};
  if (w.text) {
    c.insert(c.end(), {"set", *w.text, std::to_string(w.expireAt)});
  } else {
    c.emplace_back("del");
  }
  return c;
}

// The procedure the session record names, read as the session store reads it.
std::string procedureOf(const std::string& text) {
  std::string error;
  auto value = base::parseJson(text, error);
  std::string procedure;
  if (!value || !value->is_object()) return procedure;
  base::JsonFields fields(value->get_object(), "openIDSessionData");
  fields.read("Procedure", procedure);
  return procedure;
}

SharedRead readOf(const RedisReply& r) {
  SharedRead out;
  if (!answered(r)) return out;
  out.reachable = true;
  if (r.isString()) out.text = r.text;
  return out;
}

// Whether `key` is one of the records of `openID` (its session or a chat state).
bool recordOf(const std::string& key, const std::string& openID) {
  return key == sessionKey(openID) ||
         (key.ends_with(":" + openID) && key.starts_with(store::redisKey("procedure:")));
}

// Appends to `commands` the owed writes no loop is sending, and those of the records of `openID`
// (which the caller reads next, so they must reach Redis before its reads, even when another
// loop sends them too: a write applied twice is applied once, by its time). Returns them in the
// same order.
std::vector<SharedRecords::Write> takeOwed(std::vector<RedisCommand>& commands,
                                           const std::string& openID = {}) {
  std::vector<SharedRecords::Write> out;
  if (owedCount.load() == 0) return out;
  std::lock_guard lock(owedMutex);
  for (auto& [key, o] : owed) {
    if (o.inFlight && (openID.empty() || !recordOf(key, openID))) continue;
    o.inFlight = true;
    commands.push_back(writeCommand(o.write));
    out.push_back(o.write);
  }
  return out;
}

// Called with owedMutex held once the map has changed: its count for the lock-free checks, and
// the tally of what Redis took, returned (and reset) when nothing is owed any more.
std::pair<std::size_t, std::size_t> owedChanged() {
  owedCount.store(owed.size());
  std::pair<std::size_t, std::size_t> told{0, 0};
  if (owed.empty() && owedSent > 0) {
    told = {owedSent, owedDropped};
    owedSent = owedDropped = 0;
  }
  return told;
}

// One line when Redis has taken everything this instance owed it.
void tellOwedSent(std::pair<std::size_t, std::size_t> told) {
  if (told.first == 0) return;
  store::AsyncRedis* redis = store::sharedAsyncRedis();
  base::logf("redis {}: {} owed writes sent again, {} of them dropped for a newer record there",
             redis ? redis->address() : std::string(), told.first, told.second);
}

void armResend();

// Settles writes by their replies (from `first` on): taken ones are no longer owed, the others
// are (unless a later decision of the same record is owed already).
void settle(const std::vector<SharedRecords::Write>& writes, const std::vector<RedisReply>& replies,
            std::size_t first) {
  if (writes.empty()) return;
  bool missed = false;
  std::pair<std::size_t, std::size_t> told;
  {
    std::lock_guard lock(owedMutex);
    for (std::size_t i = 0; i < writes.size() && first + i < replies.size(); ++i) {
      const SharedRecords::Write& w = writes[i];
      const RedisReply& r = replies[first + i];
      auto it = owed.find(w.key);
      if (answered(r)) {
        if (it != owed.end() && it->second.write.atMs <= w.atMs) {
          if (it->second.write.atMs == w.atMs) {
            ++owedSent;
            // The write's script answers 0 when Redis holds a later decision of the record.
            if (r.kind == RedisReply::Kind::integer && r.integer == 0) ++owedDropped;
          }
          owed.erase(it);
        }
      } else {
        missed = true;
        if (it == owed.end() || it->second.write.atMs <= w.atMs) {
          owed.insert_or_assign(w.key, Owed{w, false});
        } else {
          it->second.inFlight = false;
        }
      }
    }
    told = owedChanged();
  }
  tellOwedSent(told);
  if (missed) armResend();
}

// A removal this instance no longer needs to send: an older write of the record owed is dropped.
void forgetOwed(const std::string& key) {
  if (owedCount.load() == 0) return;
  std::pair<std::size_t, std::size_t> told;
  {
    std::lock_guard lock(owedMutex);
    owed.erase(key);
    told = owedChanged();
  }
  tellOwedSent(told);
}

// On a loop: sends every owed write no loop is sending, without waiting; settled on the reply.
void sendOwed() {
  store::AsyncRedis* redis = store::sharedAsyncRedis();
  if (!redis || owedCount.load() == 0 || !redis->servesThisThread()) return;
  std::vector<RedisCommand> commands;
  std::vector<SharedRecords::Write> replayed = takeOwed(commands);
  if (commands.empty()) return;  // all in flight: their replies settle them
  redis->post(std::move(commands),
              [replayed = std::move(replayed)](const std::vector<RedisReply>& replies) {
                settle(replayed, replies, 0);
              });
}

// After writes Redis did not take: tries them again on this loop once its connection may be
// tried again, which also finds out whether Redis is back when no message comes to find out.
void armResend() {
  if (!resending.load() || owedCount.load() == 0 || resendArmed.exchange(true)) return;
  store::AsyncRedis* redis = store::sharedAsyncRedis();
  boost::asio::io_context* loop = base::EventLoops::currentLoop();
  if (!redis || !loop) {
    resendArmed.store(false);
    return;
  }
  // Never sooner than 100 ms: while Redis stays away each try costs a connection attempt.
  const auto delay =
      std::max<std::chrono::milliseconds>(redis->retryAfter(), std::chrono::milliseconds(100));
  auto timer = std::make_shared<boost::asio::steady_timer>(*loop, delay);
  timer->async_wait([timer](boost::system::error_code ec) {
    resendArmed.store(false);
    if (!ec) sendOwed();
  });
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
  if (inUse) {
    // A record the fetch did not read is read from the file, as while Redis is away.
    auto it = inUse->known_.find(key);
    if (it != inUse->known_.end()) out = it->second;
    return out;
  }
  store::RedisClient* redis = store::sharedRedis();
  if (!redis) return out;
  return readOf(redis->command({"GET", key}));
}

bool writeShared(const std::string& key, const std::string& text, std::int32_t expire) {
  SharedRecords::Write w{key, text, expireAt(expire), nowMs()};
  if (inUse) {
    inUse->known_[key] = SharedRead{true, text};
    inUse->writes_.push_back(std::move(w));
    // Queued either way (owed while Redis is away); the answer names where it is now.
    store::AsyncRedis* redis = store::sharedAsyncRedis();
    return redis && redis->reachable();
  }
  store::RedisClient* redis = store::sharedRedis();
  if (!redis) return false;
  return answered(redis->command(writeCommand(w)));
}

bool removeShared(const std::string& key) {
  SharedRecords::Write w{key, std::nullopt, 0, nowMs()};
  if (inUse) {
    auto it = inUse->known_.find(key);
    if (it != inUse->known_.end() && it->second.reachable && !it->second.text) {
      // Redis has just said there is none (the common case: no procedure): nothing to send.
      forgetOwed(key);
      return true;
    }
    inUse->known_[key] = SharedRead{true, std::nullopt};
    inUse->writes_.push_back(std::move(w));
    return true;
  }
  store::RedisClient* redis = store::sharedRedis();
  if (!redis) return false;
  return answered(redis->command(writeCommand(w)));
}

SharedRecords::Use::Use(SharedRecords& records) : previous_(inUse) { inUse = &records; }
SharedRecords::Use::~Use() { inUse = previous_; }

boost::asio::awaitable<void> SharedRecords::fetchSession(const std::string& openID) {
  store::AsyncRedis* redis = store::sharedAsyncRedis();
  if (!redis) co_return;
  const std::string key = sessionKey(openID);
  std::vector<RedisCommand> commands;
  // What Redis is owed goes first, so the reads see it.
  std::vector<Write> replayed = takeOwed(commands, openID);
  commands.push_back({"EVAL", kReadSession, "1", key, store::redisKey("procedure:"), openID});
  std::vector<RedisReply> replies = co_await redis->run(std::move(commands));
  settle(replayed, replies, 0);
  const RedisReply& r = replies.back();
  if (!answered(r) || r.elements.size() != 3) {
    known_[key] = SharedRead{};
    co_return;
  }
  SharedRead session = readOf(r.elements[0]);
  known_[stateKey(openID, r.elements[1].text)] = readOf(r.elements[2]);
  std::string procedure = session.text ? procedureOf(*session.text) : std::string();
  known_[key] = std::move(session);
  if (procedure != r.elements[1].text && !known_.count(stateKey(openID, procedure))) {
    RedisCommand get{"GET", stateKey(openID, procedure)};
    RedisReply state = co_await redis->command(std::move(get));
    known_[stateKey(openID, procedure)] = readOf(state);
  }
}

boost::asio::awaitable<void> SharedRecords::send(bool wait) {
  store::AsyncRedis* redis = store::sharedAsyncRedis();
  if (!redis || (writes_.empty() && owedCount.load() == 0)) co_return;
  std::vector<RedisCommand> commands;
  std::vector<Write> sent = takeOwed(commands);
  for (auto& w : writes_) {
    commands.push_back(writeCommand(w));
    sent.push_back(std::move(w));
  }
  writes_.clear();
  if (!wait) {
    // Written now, in order with this loop's later commands; settled when Redis answers.
    redis->post(std::move(commands), [sent = std::move(sent)](std::vector<RedisReply> replies) {
      settle(sent, replies, 0);
    });
    co_return;
  }
  std::vector<RedisReply> replies = co_await redis->run(std::move(commands));
  settle(sent, replies, 0);
}

std::size_t owedSharedWrites() { return owedCount.load(); }

void startOwedWrites() {
  store::AsyncRedis* redis = store::sharedAsyncRedis();
  if (!redis) return;
  resending.store(true);
  redis->onReachableAgain(&sendOwed);
}

}  // namespace session
