#pragma once
// A client of the Redis server that several instances of one account share (hiredis, blocking).
//
// Every command blocks its caller until Redis answers or the time-out passes, so it must never
// run on a network thread: call it from the blocking pool (base::runBlocking from a coroutine).
// Connections are reused: a small set of idle ones is kept, one is taken per command, and one
// that failed is dropped and replaced by a new connection on a later command. After a failure
// the client answers "unreachable" at once, without trying, for `retryAfter`, so that callers
// fall back to their local records quickly while Redis is away.
//
// The state (reachable or not) is logged once per change: "redis <addr> unreachable: <reason>;
// using local files" and "redis <addr> reachable again". The password is never logged.
// Safe from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;
struct redisReply;

namespace store {

struct RedisOptions {
  std::string address;   // "host:port"
  std::string password;  // AUTH on every new connection when not empty (secret)
  std::chrono::milliseconds connectTimeout{300};
  std::chrono::milliseconds commandTimeout{500};
  std::chrono::milliseconds retryAfter{500};  // no new connection tried this long after a failure
  std::size_t maxIdle = 8;                    // idle connections kept for reuse
};

struct RedisReply {
  enum class Kind { unreachable, error, nil, string, integer, status, array };
  Kind kind = Kind::unreachable;
  std::string text;          // string, status and error replies; the reason when unreachable
  std::int64_t integer = 0;  // integer replies
  std::vector<RedisReply> elements;  // array replies
  bool reachable() const { return kind != Kind::unreachable; }
  bool isString() const { return kind == Kind::string; }
};

// Whether Redis answers, as seen by every client of one address; each change is logged once.
// Safe from any thread.
class RedisHealth {
 public:
  explicit RedisHealth(std::string address) : address_(std::move(address)) {}
  bool reachable() const { return state_.load() != State::down; }
  // Failed commands and connections so far; read it when a command begins, for succeeded().
  std::uint64_t failures() const { return failures_.load(); }
  void failed(const std::string& reason);
  // A command begun when failures() was `failuresBefore` was answered. A command answered on a
  // connection made before a failure that came while it ran (Redis stopping with commands in
  // flight) says nothing about Redis now.
  void succeeded(std::uint64_t failuresBefore);

 private:
  enum class State { unknown, up, down };
  const std::string address_;
  std::atomic<State> state_{State::unknown};
  std::mutex mutex_;  // orders the state's changes and their log lines
  bool everFailed_ = false;
  std::atomic<std::uint64_t> failures_{0};
};

class RedisClient {
 public:
  explicit RedisClient(RedisOptions options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Sends one command (its arguments as they are, binary-safe) and returns the reply. Blocks.
  RedisReply command(std::initializer_list<std::string_view> args);
  RedisReply command(const std::vector<std::string>& args);

  const std::string& address() const { return options_.address; }
  // True unless the last command found Redis unreachable.
  bool reachable() const { return health_.reachable(); }
  RedisHealth& health() { return health_; }

 private:
  struct ContextFree {
    void operator()(redisContext* c) const;
  };
  using Context = std::unique_ptr<redisContext, ContextFree>;

  RedisReply run(std::vector<const char*>& argv, const std::vector<std::size_t>& lens);
  Context take(std::string& reason);
  void giveBack(Context c);
  void failed(const std::string& reason);

  const RedisOptions options_;
  RedisHealth health_;
  std::mutex mutex_;  // guards idle_ and lastFailure_
  std::vector<Context> idle_;
  std::chrono::steady_clock::time_point lastFailure_{};
};

// The reply of hiredis in the client's own form (arrays element by element).
RedisReply fromHiredis(const ::redisReply* r);

// Start-up, from main, before anything reads a shared record: the process's blocking client
// (sharedRedis) with `options`, every key under `keyPrefix`. Without this call Redis is off.
void startSharedRedis(const RedisOptions& options, std::string keyPrefix);

// The client made by startSharedRedis; nullptr when Redis is off. Read-only once made.
RedisClient* sharedRedis();

// The key prefix given to startSharedRedis + `name`.
std::string redisKey(std::string_view name);

}  // namespace store
