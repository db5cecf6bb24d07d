#pragma once
// The session manager: puts every user's conversation in order. One manager task alone owns the
// table of live sessions. It takes messages from the process-wide inbound queue (AllInMessage,
// room for 2048) and completion reports from the workers (room for 2000), at random when both
// hold items; routes each message to its user's job queue (room for 50); starts one worker per
// live session on the blocking pool; and saves the session record when the user's last pending
// message has been handled.
//
// Guarantees: a user's messages are handled one after another in arrival order, by at most one
// worker at a time; different users' messages are handled side by side, so a slow outbound call
// delays only its own user. The manager never waits for ever on a full job queue whose worker
// has already ended: while it waits for room it keeps processing completion reports.
//
// The manager runs on a strand of the network io_context; every hand-off between tasks goes
// through the bounded channels below; there are no locks.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/channel.hpp"
#include "base/worker_pool.hpp"
#include "message/in_msg.hpp"
#include "session/chat_session.hpp"
#include "session/chat_state.hpp"

namespace conversation {

using session::chatState;
using session::openIDSessionData;

using JobQueue = base::Channel<message::InWechatMsg>;

// A worker's completion report.
struct workDone {
  std::string openID;
  std::int64_t consumed = 0;  // messages taken from the job queue and handled
};

// One live session.
struct openIDSession {
  std::string openID;
  std::int64_t count = 0;  // messages put on `jobs` and not yet reported as handled
  std::shared_ptr<JobQueue> jobs;
  openIDSessionData data;                   // the record as loaded when the live session was made
  std::map<std::string, chatState> states;  // left empty
};

// What a worker does with one message on its own copy of the session record. It must send
// exactly one text on the message's reply queue. The production handler is incomingMsg.
using MessageHandler = std::function<void(openIDSessionData&, const message::InWechatMsg&)>;

// Loading and saving of session records; the production ones are the session store's.
struct SessionStoreHooks {
  std::function<openIDSessionData(const std::string& openID)> load;
  std::function<void(const openIDSessionData&)> save;
};

class SessionManager {
 public:
  static constexpr std::size_t kDoneCapacity = 2000;
  static constexpr std::size_t kJobsCapacity = 50;

  // Creates the manager with an inbound queue of `capacity` and starts its task on a strand of
  // `io`. Workers run on `pool`. The manager must outlive io's run (the server never ends it).
  SessionManager(boost::asio::io_context& io, std::size_t capacity, base::WorkerPool& pool,
                 MessageHandler handler, SessionStoreHooks store);
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Puts a message on AllInMessage, waiting while the queue is full. Safe from any coroutine.
  // False when the message could not be queued (it then gets no reply).
  boost::asio::awaitable<bool> enqueue(message::InWechatMsg v);

  // Tests only: ends the manager task once it is idle and waits until it has ended, so the
  // manager can be destroyed. The server never stops it.
  void stop();

 private:
  boost::asio::awaitable<void> runManager();  // the manager task; ends only on stop()
  boost::asio::awaitable<void> processIncomingMsg(message::InWechatMsg v);
  boost::asio::awaitable<std::int64_t> addJob(message::InWechatMsg v);
  openIDSession& createSession(const std::string& openID);
  void clearJobDone(const workDone& d);
  void destroySession(const std::string& openID);
  void startJob(const std::string& openID);
  void wakeManager();

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  base::WorkerPool& pool_;
  MessageHandler handler_;
  SessionStoreHooks store_;
  base::Channel<message::InWechatMsg> allInMessage_;
  base::Channel<workDone> done_;
  // Poked (try_send) after every put on the two queues above and every take from a job queue,
  // so the manager can wait on one channel instead of two.
  base::Channel<bool> wake_;
  std::unordered_map<std::string, openIDSession> sessions;  // touched by the manager task only
  std::atomic<bool> stopping_{false};
  std::promise<void> finished_;
};

// Worker-side check that `v` belongs to the worker of `openID`; a mismatch is fatal.
void checkOpenID(const std::string& openID, const message::InWechatMsg& v);

// Start-up: creates the process-wide manager and its inbound queue of `capacity`, with the
// production handler and session store, and starts the manager task on `io`.
SessionManager& startSessionManager(boost::asio::io_context& io, std::size_t capacity);
// The process-wide manager; startSessionManager must have run.
SessionManager& globalSessionManager();

}  // namespace conversation
