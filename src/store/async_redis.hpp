#pragma once
// A client of the shared Redis that runs on the event loops (hiredis's asynchronous context).
//
// Each loop has one connection of its own, driven by that loop: commands are written as they
// come and their replies read as they arrive, so the commands of every coroutine on a loop are
// pipelined on one connection and no thread ever waits for Redis. Call `run` only from a
// coroutine on one of the loops the client was made for; a call from anywhere else is answered
// "unreachable" at once.
//
// A connection that fails (refused, closed by Redis, AUTH refused, a command unanswered for
// `commandTimeout`, a connect not done within `connectTimeout`) answers every command in flight
// "unreachable" and is replaced by a new one on a later command; for `retryAfter` after a failure
// the loop answers "unreachable" at once, so that callers fall back to their local records
// quickly while Redis is away.
//
// The state (reachable or not) is shared by every loop and by the blocking client of the same
// address, and logged once per change: "redis <addr> unreachable: <reason>; using local files"
// and "redis <addr> reachable again". The password is never logged.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/event_loops.hpp"
#include "store/redis.hpp"

namespace store {

// The arguments of one command, as they are (binary-safe).
using RedisCommand = std::vector<std::string>;

class AsyncRedis {
 public:
  // A client with one connection per loop of `loops` (made on first use). `health` is where
  // the reachable state is kept and logged (it must outlive the client).
  AsyncRedis(RedisOptions options, base::EventLoops& loops, RedisHealth& health);
  ~AsyncRedis();  // call after the loops have stopped
  AsyncRedis(const AsyncRedis&) = delete;
  AsyncRedis& operator=(const AsyncRedis&) = delete;

  // Sends the commands together and returns their replies in order: one round trip however
  // many there are. Each reply is "unreachable" when its connection failed before it came.
  boost::asio::awaitable<std::vector<RedisReply>> run(std::vector<RedisCommand> commands);
  // One command.
  boost::asio::awaitable<RedisReply> command(RedisCommand args);
  // Writes the commands at once (so they reach Redis before any command issued after this
  // call on the same loop) and calls `done` on the loop with their replies. From a loop only;
  // elsewhere `done` gets "unreachable" replies at once.
  void post(std::vector<RedisCommand> commands, std::function<void(std::vector<RedisReply>)> done);

  // True when the calling thread runs one of the client's loops (else `run` answers
  // "unreachable").
  bool servesThisThread() const;

  // Calls `hook` on a loop (posted, never inside a reply's processing) each time that loop's
  // connection answers a command after the loop had found Redis unreachable: what the loop held
  // back meanwhile can go out at once. Set it before the loops run.
  void onReachableAgain(std::function<void()> hook) { reachableAgain_ = std::move(hook); }

  const std::string& address() const { return options_.address; }
  bool reachable() const { return health_.reachable(); }
  // How long after a failure a loop tries Redis again.
  std::chrono::milliseconds retryAfter() const { return options_.retryAfter; }

 private:
  class Link;
  Link* linkHere();

  const RedisOptions options_;
  RedisHealth& health_;
  std::vector<boost::asio::io_context*> loops_;
  std::vector<std::unique_ptr<Link>> links_;  // one per loop, each touched by its loop only
  std::function<void()> reachableAgain_;      // read-only once the loops run
};

// True when a reply came and is not an error: Redis took the command.
inline bool tookIt(const RedisReply& r) {
  return r.reachable() && r.kind != RedisReply::Kind::error;
}

// Start-up, from main: the shared clients of the Redis setting, on `loops`, under `keyPrefix`.
// Without this call sharedAsyncRedis() is nullptr (Redis is off).
void startSharedAsyncRedis(RedisOptions options, base::EventLoops& loops);
// The client made by startSharedAsyncRedis; nullptr when Redis is off.
AsyncRedis* sharedAsyncRedis();

}  // namespace store
