#pragma once
// The session manager: puts every user's conversation in order.
//
// The table of live sessions is sharded: while a user has messages in flight it belongs to one
// event loop, and that loop alone holds the user's entry and runs the manager's steps for it
// (addJob, createSession, startJob, clearJobDone, destroySession), so no shard needs a lock. A
// user with no message in flight is taken by the loop that receives its message, so most
// messages are handled where they arrive; one received on another loop while the user belongs
// elsewhere is posted to the owner, and the reply goes straight back to the waiting request. Each
// shard has its own inbound bound (AllInMessage, 2048 by default): past it the intake waits. Each
// user has a job queue of 50: a message for a user whose queue is full holds up the shard's later
// messages until the user's worker takes one, as it would the single manager.
//
// The worker of a session handles its messages one after another in arrival order, at most one
// worker per user. Each handling is a coroutine on the owner loop: one that makes no outbound
// call runs to its end at once; one that calls the platform, the map service or the CRM waits
// for the call without holding a thread (blocking work inside it goes to the pool), and the
// session stays live meanwhile, so the user's later messages wait in its queue and other users
// go on.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/channel.hpp"
#include "base/event_loops.hpp"
#include "base/worker_pool.hpp"
#include "message/in_msg.hpp"
#include "reply/echo_server.hpp"
#include "reply/reply_rules.hpp"
#include "session/chat_session.hpp"
#include "session/chat_state.hpp"

namespace conversation {

using session::ChatState;
using session::OpenIDSessionData;

// A worker's completion report.
struct WorkDone {
  std::string openID;
  std::int64_t consumed = 0;  // messages taken from the job queue and handled
};

// One live session.
struct OpenIDSession {
  std::string openID;
  std::int64_t count = 0;  // messages put on `jobs` and not yet reported as handled
  // The user's job queue, at most kJobsCapacity. A list holds no memory while empty, as it is
  // while the session's only message is being handled.
  std::list<message::InWechatMsg> jobs;
  OpenIDSessionData data;                   // the record as loaded when the live session was made
  std::map<std::string, ChatState> states;  // left empty
  bool working = false;                     // a worker runs for this session
  bool loaded = true;                       // `data` is in (blocking store: after its load)
  bool loading = false;                     // its load runs or waits for a save in flight
  std::int64_t consumed = 0;                // taken by the running worker so far
  std::int64_t added = 0;                   // messages put on `jobs` in the session's life
};

// What a worker does with one message on its own copy of the session record, as a coroutine on
// the owner loop (both arguments live until it ends). It must send exactly one text on the
// message's reply queue, and must not block the loop: blocking work goes to the pool
// (base::runBlocking). The production handler is incomingMsg.
using MessageHandler =
    std::function<boost::asio::awaitable<void>(OpenIDSessionData&, const message::InWechatMsg&)>;

// Loading and saving of session records; the production ones are the session store's.
struct SessionStoreHooks {
  std::function<OpenIDSessionData(const std::string& openID)> load;
  std::function<void(const OpenIDSessionData&)> save;
  // True when load and save may block: they then run on the pool, a session's first message
  // waits for its load, and a load waits for the same user's save still in flight, so the
  // user's records are read and written in the same order as inline.
  bool blocking = false;
  // When set (the records live in Redis), used in place of load and save, as coroutines on the
  // owner loop, with the same waits as a blocking store.
  std::function<boost::asio::awaitable<OpenIDSessionData>(std::string openID)> loadAsync = nullptr;
  std::function<boost::asio::awaitable<void>(OpenIDSessionData)> saveAsync = nullptr;
};

class SessionManager {
 public:
  static constexpr std::size_t kJobsCapacity = 50;

  // A manager whose shards live on `loops`, with an inbound bound of `capacity` per shard.
  // A blocking store loads and saves on `pool`. The manager must outlive the loops' run.
  SessionManager(base::EventLoops& loops, std::size_t capacity, base::WorkerPool& pool,
                 MessageHandler handler, SessionStoreHooks store);
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;
  ~SessionManager();

  // Hands a message to the shard that owns its user (the receiving loop's when none of the
  // user's messages is in flight), waiting while that shard's inbound bound is reached.
  // Call it from a coroutine on one of the loops. The message's reply queue (instantResponse)
  // gets exactly one text. False when the message could not be queued (it then gets no reply).
  boost::asio::awaitable<bool> enqueue(message::InWechatMsg v);

  // Read-only views for metrics and readiness, safe from any thread (each a snapshot).
  std::size_t liveSessions() const;     // users with a live session, every shard
  std::size_t inboundDepth() const;     // messages in the inbound queues, every shard
  std::size_t deepestInbound() const;   // the fullest shard's inbound queue
  std::size_t inboundCapacity() const;  // the inbound bound of one shard

 private:
  class Shard;
  class Owners;
  // The shard of a message received on the calling thread's loop (see Owners).
  Shard& claimShard(const std::string& openID);

  const MessageHandler handler_;
  const SessionStoreHooks store_;
  std::unique_ptr<Owners> owners_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::size_t capacity_ = 0;
};

// Worker-side check that `v` belongs to the worker of `openID`; a mismatch is fatal.
void checkOpenID(const std::string& openID, const message::InWechatMsg& v);

// Start-up: creates the process-wide manager on the process's event loops, with an inbound
// bound of `capacity` per shard, the production handler (replying with `settings`) and session
// store. `rules`, when given, are the account owner's reply rules, consulted outside procedures
// before the built-in replies. Once only.
SessionManager& startSessionManager(std::size_t capacity, reply::Settings settings,
                                    std::shared_ptr<const reply::ReplyRules> rules = nullptr);
// Puts `rules` (null: none) in force for the messages handled from then on, as a reload does; a
// message being handled keeps the rules it began with. Each set of rules put in force is kept
// for the life of the process (a few kilobytes a reload), so that a handling never holds a
// reference count that another core writes. Safe from any thread.
void replaceReplyRules(std::shared_ptr<const reply::ReplyRules> rules);
// The process-wide manager. Used before startSessionManager has run, it ends the process with a
// line saying so.
SessionManager& globalSessionManager();

}  // namespace conversation
