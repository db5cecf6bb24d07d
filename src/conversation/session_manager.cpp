#include "conversation/session_manager.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "base/event_loops.hpp"
#include "base/go_format.hpp"
#include "base/log.hpp"
#include "conversation/serve_command.hpp"
#include "session/file_info.hpp"
#include "session/shared_records.hpp"

namespace conversation {
namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Live sessions of every shard, for the count in the log lines.
std::atomic<std::int64_t> totalSessions{0};

std::string describe(const OpenIDSessionData& d) {
  return fmt::format("{{OpenID:{} Procedure:{} CreateAt:{} UpdateAt:{} Expire:{} KvPair:{}}}",
                     d.OpenID, d.Procedure, d.CreateAt, d.UpdateAt, d.Expire,
                     base::formatGoMapOrNull(d.KvPair));
}

std::string describe(const OpenIDSession& s) {
  return fmt::format("openIDSession{{openID:{} count:{} data:{} states:{}}}", s.openID, s.count,
                     describe(s.data), s.states.size());
}

// Room for this many wake-ups of intakes waiting for the inbound bound; more are not needed,
// since every woken intake checks the bound again.
constexpr std::size_t kRoomTokens = 256;

}  // namespace

// Which shard owns each user with messages in flight. A user with none is taken by the shard of
// the loop that receives the message, so the common message is handled where it arrived, with
// no hop to another core; a user with messages in flight stays with its shard until the last of
// them is done (its session has ended and, with a blocking store, its record is saved), so one
// user's messages are handled by one worker, in order. Safe from any thread: the users are spread
// over stripes by hash, each with its own mutex held only to look up and count.
class SessionManager::Owners {
 public:
  // The shard that takes a message of `openID` received by shard `here`; counts it in flight.
  std::size_t claim(const std::string& openID, std::size_t here) {
    Stripe& stripe = stripeOf(openID);
    std::lock_guard lock(stripe.mutex);
    auto it = stripe.owners.try_emplace(openID, Owner{here, 0}).first;
    it->second.inFlight += 1;
    return it->second.shard;
  }

  // `done` messages of `openID` are over; with none left in flight the user has no owner.
  void release(const std::string& openID, std::int64_t done) {
    Stripe& stripe = stripeOf(openID);
    std::lock_guard lock(stripe.mutex);
    auto it = stripe.owners.find(openID);
    if (it == stripe.owners.end()) return;
    it->second.inFlight -= done;
    if (it->second.inFlight <= 0) stripe.owners.erase(it);
  }

 private:
  struct Owner {
    std::size_t shard;
    std::int64_t inFlight;  // claimed and not yet released
  };
  struct alignas(64) Stripe {
    std::mutex mutex;
    std::unordered_map<std::string, Owner> owners;
  };
  static constexpr std::size_t kStripes = 64;

  Stripe& stripeOf(const std::string& openID) {
    return stripes_[std::hash<std::string>{}(openID) % kStripes];
  }

  std::array<Stripe, kStripes> stripes_;
};

// The sessions of the users one loop owns. Everything but `queued`, `waiting` and `room` is
// touched on the owner loop only.
class SessionManager::Shard {
 public:
  Shard(asio::io_context& loop, std::size_t capacity, base::WorkerPool& pool,
        const MessageHandler& handler, const SessionStoreHooks& store, Owners& owners)
      : loop_(loop),
        capacity_(capacity),
        pool_(pool),
        handler_(handler),
        store_(store),
        owners_(owners),
        room_(loop.get_executor(), kRoomTokens) {}

  asio::io_context& loop() { return loop_; }
  // Places reserved in the inbound queue and not yet taken.
  std::size_t depth() const { return queued_.load(std::memory_order_relaxed); }

  // Waits, on any loop, until the shard's inbound queue has room, and reserves a place in it.
  asio::awaitable<void> reserveInbound() {
    if (queued_.fetch_add(1) < capacity_) co_return;
    queued_.fetch_sub(1);
    waiting_.fetch_add(1);
    // The counter is raised before the bound is checked, so a manager step that frees a place
    // after the check sees a waiter and sends a wake-up.
    while (queued_.fetch_add(1) >= capacity_) {
      queued_.fetch_sub(1);
      co_await room_.async_receive(kTuple);
    }
    waiting_.fetch_sub(1);
  }

  // On the owner loop: a message whose place reserveInbound() reserved.
  void accept(message::InWechatMsg v) {
    inbound_.push_back(std::move(v));
    pump();
  }

 private:
  // Takes messages from the inbound queue in order until it is empty or its head waits for
  // room in its user's job queue.
  void pump() {
    if (pumping_) return;  // the running pump takes it
    pumping_ = true;
    while (!blocked_ && !inbound_.empty()) {
      session::KnownEntriesScope oneMessage;
      message::InWechatMsg v = std::move(inbound_.front());
      inbound_.pop_front();
      tookInbound();
      base::logf("SessionMgr : incoming msg {} ({})", v.header.FromUserName, v.header.MsgType);
      processIncomingMsg(std::move(v));
    }
    pumping_ = false;
  }

  void tookInbound() {
    queued_.fetch_sub(1);
    if (waiting_.load() > 0) room_.try_send(boost::system::error_code{}, true);
  }

  void processIncomingMsg(message::InWechatMsg v) {
    const std::string openID = v.header.FromUserName;
    auto it = sessions.find(openID);
    OpenIDSession& s = it != sessions.end() ? it->second : createSession(openID);
    if (s.jobs.size() >= SessionManager::kJobsCapacity) {
      // A full job queue holds up the shard until the user's worker takes a message.
      blocked_ = std::move(v);
      return;
    }
    addJob(s, std::move(v));
  }

  void addJob(OpenIDSession& s, message::InWechatMsg v) {
    s.jobs.push_back(std::move(v));
    s.count += 1;
    s.added += 1;
    base::logf("Incoming message in queue {}", s.count);
    base::logf("Total Session count = {}", totalSessions.load());
    if (s.count <= 0) base::logFatal("new job added, but count <= 0");
    if (s.count == 1) startJob(s);  // may handle the message at once and end the session
  }

  OpenIDSession& createSession(const std::string& openID) {
    OpenIDSession s;
    s.openID = openID;
    if (store_.blocking) {
      s.data.OpenID = openID;  // loaded on the pool before its first message is handled
      s.loaded = false;
    } else {
      s.data = store_.load(openID);
    }
    auto [it, fresh] = sessions.insert_or_assign(openID, std::move(s));
    if (fresh) totalSessions.fetch_add(1);
    return it->second;
  }

  void startJob(OpenIDSession& s) {
    base::logLine("start job worker...");
    s.working = true;
    s.consumed = 0;
    runWorker(s);
  }

  // The session's worker: handles the next message of the job queue, or reports that the
  // queue is empty. A handling that waits for an outbound call holds the worker until it ends.
  void runWorker(OpenIDSession& s) {
    if (s.jobs.empty()) {
      s.working = false;
      WorkDone report{s.openID, s.consumed};
      base::logf("SessionMgr : worker done openid={} (done)={}", report.openID, report.consumed);
      clearJobDone(report);  // may end the session
      return;
    }
    if (!s.loaded) {
      startLoad(s);
      return;
    }
    message::InWechatMsg v = std::move(s.jobs.front());
    s.jobs.pop_front();
    ++s.consumed;
    if (blocked_ && blocked_->header.FromUserName == s.openID) {
      // Room in the queue the shard waits for: the waiting message goes in, and the shard
      // takes its later messages once this step is over.
      message::InWechatMsg waiting = std::move(*blocked_);
      blocked_.reset();
      addJob(s, std::move(waiting));
      asio::post(loop_, [this] { pump(); });
    }
    checkOpenID(s.openID, v);
    // Every message starts from the record as loaded. A session lives while its worker runs, so
    // the handling finds it where it was when it goes on with the worker.
    asio::co_spawn(loop_, handle(s, s.data, std::move(v)), [](const std::exception_ptr& error) {
      if (error) base::logFatal("a worker's message handling ended without going on");
    });
  }

  void handled(OpenIDSession& s) {
    if (s.jobs.empty()) {
      runWorker(s);
    } else {
      // Let the loop serve others between two messages of one busy user.
      asio::post(loop_, [this, openID = s.openID] { resume(openID); });
    }
  }

  // Blocking store: loads the session's record on the pool, once the user's save in flight (if
  // any) is done, then goes on with the worker.
  void startLoad(OpenIDSession& s) {
    if (s.loading) return;
    s.loading = true;
    if (savesInFlight_.count(s.openID)) return;  // savedOnPool starts it
    if (store_.loadAsync) {
      asio::co_spawn(loop_, loadOnLoop(s.openID), asio::detached);
      return;
    }
    pool_.post([this, openID = s.openID] {
      OpenIDSessionData data = store_.load(openID);
      asio::post(loop_, [this, openID, data = std::move(data)]() mutable {
        loaded(openID, std::move(data));
      });
    });
  }

  asio::awaitable<void> loadOnLoop(std::string openID) {
    OpenIDSessionData data;
    try {
      data = co_await store_.loadAsync(openID);
    } catch (const std::exception& e) {
      base::logError("loading the session of {} failed: {}", openID, e.what());
      data.OpenID = openID;
    }
    loaded(openID, std::move(data));
  }

  void loaded(const std::string& openID, OpenIDSessionData data) {
    auto it = sessions.find(openID);
    if (it == sessions.end()) base::logFatal("record of " + openID + " loaded without its session");
    it->second.data = std::move(data);
    it->second.loaded = true;
    it->second.loading = false;
    runWorker(it->second);
  }

  // Blocking store: saves a record of a session that has ended.
  // The user keeps this shard until the save is done (`handled`: the session's messages).
  void startSave(const OpenIDSessionData& data, std::int64_t handled) {
    savesInFlight_.insert(data.OpenID);
    if (store_.saveAsync) {
      asio::co_spawn(loop_, saveOnLoop(data, handled), asio::detached);
      return;
    }
    pool_.post([this, data, handled] {
      store_.save(data);
      asio::post(loop_, [this, openID = data.OpenID, handled] { savedOnPool(openID, handled); });
    });
  }

  asio::awaitable<void> saveOnLoop(OpenIDSessionData data, std::int64_t handled) {
    try {
      co_await store_.saveAsync(data);
    } catch (const std::exception& e) {
      base::logError("saving the session of {} failed: {}", data.OpenID, e.what());
    }
    savedOnPool(data.OpenID, handled);
  }

  void savedOnPool(const std::string& openID, std::int64_t handled) {
    savesInFlight_.erase(openID);
    owners_.release(openID, handled);
    auto it = sessions.find(openID);
    if (it != sessions.end() && it->second.loading) {
      it->second.loading = false;
      startLoad(it->second);
    }
  }

  void resume(const std::string& openID) {
    session::KnownEntriesScope oneMessage;
    auto it = sessions.find(openID);
    if (it == sessions.end() || !it->second.working) {
      base::logFatal("worker of " + openID + " resumed without its session");
    }
    runWorker(it->second);
  }

  // Runs the handler; a handler that fails still leaves the message with exactly one reply.
  // Goes on with the worker itself once the handler is done, in the same turn of the loop (a
  // completion handler of co_spawn would run one turn later for a handling that never waited).
  asio::awaitable<void> handle(OpenIDSession& s, OpenIDSessionData data, message::InWechatMsg v) {
    try {
      co_await handler_(data, v);
    } catch (const std::exception& e) {
      base::logError("worker for {}: message handling failed: {}", v.header.FromUserName, e.what());
      answerEmptyIfUnanswered(v);
    } catch (...) {
      base::logError("worker for {}: message handling failed", v.header.FromUserName);
      answerEmptyIfUnanswered(v);
    }
    handled(s);  // the session lives while its worker runs
  }

  // Taken only when the handler had not answered: a reply queue holds one text.
  static void answerEmptyIfUnanswered(const message::InWechatMsg& v) {
    if (v.instantResponse) v.instantResponse->try_send(boost::system::error_code{}, "");
  }

  void clearJobDone(const WorkDone& d) {
    auto it = sessions.find(d.openID);
    if (it == sessions.end()) {
      base::logLine(describe(OpenIDSession{}), base::Priority::error);
      base::logError("workDone{{openID:{} consumed:{}}}", d.openID, d.consumed);
      base::logFatal("When job done, we canot find proper session");
    }
    OpenIDSession& s = it->second;
    base::logLine(describe(s));
    s.count -= d.consumed;
    if (s.count == 0) {
      if (store_.blocking) {
        startSave(s.data, s.added);
      } else {
        store_.save(s.data);
        owners_.release(s.openID, s.added);
      }
      destroySession(d.openID);
      base::logf("destroy session {}", d.openID);
    } else if (s.count < 0) {
      base::logLine(describe(s), base::Priority::error);
      base::logFatal("session job count cannot be negative, problem session");
    } else {
      startJob(s);
    }
  }

  void destroySession(const std::string& openID) {
    if (sessions.erase(openID) > 0) totalSessions.fetch_sub(1);
    base::logf("total session count={}", totalSessions.load());
  }

  asio::io_context& loop_;
  const std::size_t capacity_;
  base::WorkerPool& pool_;
  const MessageHandler& handler_;
  const SessionStoreHooks& store_;
  Owners& owners_;

  std::atomic<std::size_t> queued_{0};   // places reserved in the inbound queue and not taken
  std::atomic<std::size_t> waiting_{0};  // intakes waiting for a place
  base::Channel<bool> room_;             // wake-ups for them

  std::deque<message::InWechatMsg> inbound_;     // AllInMessage of this shard
  std::optional<message::InWechatMsg> blocked_;  // taken, waiting for room in its job queue
  bool pumping_ = false;
  std::unordered_set<std::string> savesInFlight_;           // users whose record the pool is saving
  std::unordered_map<std::string, OpenIDSession> sessions;  // references stay valid on insert
};

SessionManager::SessionManager(base::EventLoops& loops, std::size_t capacity,
                               base::WorkerPool& pool, MessageHandler handler,
                               SessionStoreHooks store)
    : handler_(std::move(handler)),
      store_(std::move(store)),
      owners_(std::make_unique<Owners>()),
      capacity_(capacity) {
  for (unsigned i = 0; i < loops.size(); ++i) {
    shards_.push_back(
        std::make_unique<Shard>(loops.loop(i), capacity, pool, handler_, store_, *owners_));
  }
  base::logLine("session manager start..");
}

SessionManager::~SessionManager() = default;

std::size_t SessionManager::liveSessions() const {
  return static_cast<std::size_t>(std::max<std::int64_t>(totalSessions.load(), 0));
}

std::size_t SessionManager::inboundDepth() const {
  std::size_t sum = 0;
  for (const auto& shard : shards_) sum += shard->depth();
  return sum;
}

std::size_t SessionManager::deepestInbound() const {
  std::size_t deepest = 0;
  for (const auto& shard : shards_) deepest = std::max(deepest, shard->depth());
  return deepest;
}

std::size_t SessionManager::inboundCapacity() const { return capacity_; }

SessionManager::Shard& SessionManager::claimShard(const std::string& openID) {
  // The receiving loop's shard, or, off the loops, the one the OpenID's hash names.
  std::size_t here = std::hash<std::string>{}(openID) % shards_.size();
  const int current = base::EventLoops::current();
  if (current >= 0 && static_cast<std::size_t>(current) < shards_.size() &&
      &shards_[current]->loop() == base::EventLoops::currentLoop()) {
    here = static_cast<std::size_t>(current);
  }
  return *shards_[owners_->claim(openID, here)];
}

asio::awaitable<bool> SessionManager::enqueue(message::InWechatMsg v) {
  Shard& shard = claimShard(v.header.FromUserName);
  if (shard.loop().stopped()) {
    owners_->release(v.header.FromUserName, 1);
    co_return false;
  }
  co_await shard.reserveInbound();
  if (shard.loop().get_executor().running_in_this_thread()) {
    shard.accept(std::move(v));
  } else {
    asio::post(shard.loop(), [&shard, v = std::move(v)]() mutable { shard.accept(std::move(v)); });
  }
  co_return true;
}

void checkOpenID(const std::string& openID, const message::InWechatMsg& v) {
  if (v.header.FromUserName == openID) return;
  base::logLine("Error: Weird Message below ...", base::Priority::error);
  base::logError("InWechatMsg{{header:{{ToUserName:{} FromUserName:{} CreateTime:{} MsgType:{}}}}}",
                 v.header.ToUserName, v.header.FromUserName, v.header.CreateTime, v.header.MsgType);
  base::logFatal(fmt::format("Error: worker thread for {}, see different id={} \n", openID,
                             v.header.FromUserName));
}

namespace {
SessionManager* globalManager = nullptr;

// Users of this loop's live sessions whose record Redis did not hold at their load: their save
// removes nothing that is there (the follower is on this instance and loop meanwhile).
thread_local std::unordered_set<std::string> absentAtLoad;

// The session store with its records in Redis, on the loop's own connection.
asio::awaitable<OpenIDSessionData> loadSharedSession(std::string openID) {
  session::SharedRecords records;
  co_await records.fetchSession(openID);
  OpenIDSessionData data;
  {
    session::SharedRecords::Use use(records);
    data = session::getCurrentSession(openID).first;
  }
  if (records.absent(session::sessionKey(openID))) absentAtLoad.insert(openID);
  co_return data;
}

asio::awaitable<void> saveSharedSession(OpenIDSessionData data) {
  session::SharedRecords records;
  if (absentAtLoad.erase(data.OpenID) > 0) records.knownAbsent(session::sessionKey(data.OpenID));
  {
    session::SharedRecords::Use use(records);
    data.save();
  }
  // Taken by Redis before the user may move to another loop, which would read it next.
  co_await records.send(true);
}

// The reply rules in force: read once per message, written by a reload.
std::atomic<const reply::ReplyRules*> rulesInForce{nullptr};
std::mutex rulesMutex;  // guards keptRules
std::vector<std::shared_ptr<const reply::ReplyRules>> keptRules;

}  // namespace

void replaceReplyRules(std::shared_ptr<const reply::ReplyRules> rules) {
  std::lock_guard lock(rulesMutex);
  rulesInForce.store(rules.get(), std::memory_order_release);
  if (rules) keptRules.push_back(std::move(rules));
}

SessionManager& startSessionManager(std::size_t capacity, reply::Settings settings,
                                    std::shared_ptr<const reply::ReplyRules> rules) {
  if (globalManager) base::logFatal("the session manager was started twice");
  static const reply::Settings replySettings = std::move(settings);
  static const reply::Effects effects = reply::platformEffects(replySettings);
  SessionStoreHooks hooks{
      [](const std::string& id) { return session::getCurrentSession(id).first; },
      [](const OpenIDSessionData& d) { d.save(); }, session::sharedRecordsOn()};
  if (session::sharedRecordsOn()) {
    hooks.loadAsync = &loadSharedSession;
    hooks.saveAsync = &saveSharedSession;
  }
  replaceReplyRules(std::move(rules));
  static SessionManager manager(
      base::eventLoops(), capacity, base::blockingPool(),
      [](OpenIDSessionData& data, const message::InWechatMsg& v) {
        return incomingMsg(data, v, replySettings, effects,
                           rulesInForce.load(std::memory_order_acquire));
      },
      std::move(hooks));
  globalManager = &manager;
  return manager;
}

SessionManager& globalSessionManager() {
  if (!globalManager) base::logFatal("the session manager is used before it was started");
  return *globalManager;
}

}  // namespace conversation
