#include "conversation/session_manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "base/log.hpp"
#include "conversation/serve_command.hpp"

namespace conversation {
namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string describe(const openIDSessionData& d) {
  std::string kv;
  if (d.KvPair) {
    for (const auto& [k, v] : *d.KvPair) kv += (kv.empty() ? "" : " ") + k + ":" + v;
  }
  return fmt::format("{{OpenID:{} Procedure:{} CreateAt:{} UpdateAt:{} Expire:{} KvPair:{}}}",
                     d.OpenID, d.Procedure, d.CreateAt, d.UpdateAt, d.Expire,
                     d.KvPair ? "map[" + kv + "]" : "null");
}

std::string describe(const openIDSession& s) {
  return fmt::format("openIDSession{{openID:{} count:{} data:{} states:{}}}", s.openID, s.count,
                     describe(s.data), s.states.size());
}

bool coinFlip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return rng() & 1;
}

}  // namespace

SessionManager::SessionManager(asio::io_context& io, std::size_t capacity, base::WorkerPool& pool,
                               MessageHandler handler, SessionStoreHooks store)
    : strand_(asio::make_strand(io)),
      pool_(pool),
      handler_(std::move(handler)),
      store_(std::move(store)),
      allInMessage_(strand_, capacity),
      done_(strand_, kDoneCapacity),
      wake_(strand_, 1) {
  asio::co_spawn(strand_, runManager(), [this](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        base::logFatal(std::string("session manager failed: ") + ex.what());
      }
    }
    finished_.set_value();
  });
}

void SessionManager::stop() {
  stopping_ = true;
  wakeManager();
  finished_.get_future().wait();
}

void SessionManager::wakeManager() { wake_.try_send(boost::system::error_code{}, true); }

asio::awaitable<bool> SessionManager::enqueue(message::InWechatMsg v) {
  boost::system::error_code none;
  auto [ec] = co_await allInMessage_.async_send(none, std::move(v), kTuple);
  if (ec) base::logf("cannot queue message: {}", ec.message());
  wakeManager();
  co_return !ec;
}

asio::awaitable<void> SessionManager::runManager() {
  base::logLine("session manager start..");
  while (!stopping_) {
    // Try both queues without waiting, in random order, so neither starves the other; wait on
    // the wake-up channel only when both are empty.
    bool inboundFirst = coinFlip();
    bool took = false;
    for (int i = 0; i < 2 && !took; ++i) {
      if ((i == 0) == inboundFirst) {
        if (auto v = base::tryReceive(allInMessage_)) {
          took = true;
          base::logf("SessionMgr : incoming msg {} ({})", v->header.FromUserName,
                     v->header.MsgType);
          co_await processIncomingMsg(std::move(*v));
        }
      } else if (auto d = base::tryReceive(done_)) {
        took = true;
        base::logf("SessionMgr : worker done openid={} (done)={}", d->openID, d->consumed);
        clearJobDone(*d);
      }
    }
    if (!took) co_await wake_.async_receive(kTuple);
  }
}

asio::awaitable<void> SessionManager::processIncomingMsg(message::InWechatMsg v) {
  std::string openID = v.header.FromUserName;
  std::int64_t jobCount = co_await addJob(std::move(v));
  if (jobCount == 1) startJob(openID);
}

asio::awaitable<std::int64_t> SessionManager::addJob(message::InWechatMsg v) {
  const std::string openID = v.header.FromUserName;
  if (sessions.find(openID) == sessions.end()) createSession(openID);
  // A full job queue waits for the user's worker. If that worker has already ended, its report
  // is waiting in `done_`; processing reports meanwhile starts the next worker instead of
  // waiting for ever. Other users' messages stay in the inbound queue until there is room.
  for (;;) {
    auto it = sessions.find(openID);
    if (it == sessions.end()) it = sessions.find(createSession(openID).openID);
    if (it->second.jobs->try_send(boost::system::error_code{}, std::move(v))) break;
    if (auto d = base::tryReceive(done_)) {
      base::logf("SessionMgr : worker done openid={} (done)={}", d->openID, d->consumed);
      clearJobDone(*d);
      continue;
    }
    co_await wake_.async_receive(kTuple);
  }
  openIDSession& s = sessions.at(openID);
  s.count += 1;
  base::logf("Incoming message in queue {}", s.count);
  base::logf("Total Session count = {}", sessions.size());
  if (s.count <= 0) base::logFatal("new job added, but count <= 0");
  co_return s.count;
}

openIDSession& SessionManager::createSession(const std::string& openID) {
  openIDSession s;
  s.openID = openID;
  s.jobs = std::make_shared<JobQueue>(strand_, kJobsCapacity);
  s.data = store_.load(openID);
  return sessions.insert_or_assign(openID, std::move(s)).first->second;
}

void SessionManager::clearJobDone(const workDone& d) {
  auto it = sessions.find(d.openID);
  if (it == sessions.end()) {
    base::logLine(describe(openIDSession{}));
    base::logf("workDone{{openID:{} consumed:{}}}", d.openID, d.consumed);
    base::logFatal("When job done, we canot find proper session");
  }
  openIDSession& s = it->second;
  base::logLine(describe(s));
  s.count -= d.consumed;
  if (s.count == 0) {
    store_.save(s.data);
    destroySession(d.openID);
    base::logf("destroy session {}", d.openID);
  } else if (s.count < 0) {
    base::logLine(describe(s));
    base::logFatal("session job count cannot be negative, problem session");
  } else {
    startJob(d.openID);
  }
}

void SessionManager::destroySession(const std::string& openID) {
  auto it = sessions.find(openID);
  if (it != sessions.end()) {
    it->second.jobs->close();
    sessions.erase(it);
  }
  base::logf("total session count={}", sessions.size());
}

void SessionManager::startJob(const std::string& openID) {
  const openIDSession& s = sessions.at(openID);
  // The worker gets its queue and its copy of the record at the start and reaches the manager
  // only through `done_`.
  pool_.post([this, openID, jobs = s.jobs, data = s.data] {
    base::logLine("start job worker...");
    std::int64_t consumed = 0;
    while (auto v = base::tryReceive(*jobs)) {
      wakeManager();  // room in the job queue: a manager waiting to put may go on
      checkOpenID(openID, *v);
      openIDSessionData copy = data;  // every message starts from the record as loaded
      try {
        handler_(copy, *v);
      } catch (const std::exception& e) {
        // The handler has answered already or answers nothing more; the count must stay right.
        base::logf("worker for {}: message handling failed: {}", openID, e.what());
      }
      ++consumed;
    }
    workDone report{openID, consumed};
    base::blockingSend(done_, std::move(report));
    wakeManager();
  });
}

void checkOpenID(const std::string& openID, const message::InWechatMsg& v) {
  if (v.header.FromUserName == openID) return;
  base::logLine("Error: Weird Message below ...");
  base::logf("InWechatMsg{{header:{{ToUserName:{} FromUserName:{} CreateTime:{} MsgType:{}}}}}",
             v.header.ToUserName, v.header.FromUserName, v.header.CreateTime, v.header.MsgType);
  base::logFatal(fmt::format("Error: worker thread for {}, see different id={} \n", openID,
                             v.header.FromUserName));
}

namespace {
SessionManager* globalManager = nullptr;
}

SessionManager& startSessionManager(asio::io_context& io, std::size_t capacity) {
  static SessionManager manager(
      io, capacity, base::blockingPool(),
      [](openIDSessionData& data, const message::InWechatMsg& v) { incomingMsg(data, v); },
      SessionStoreHooks{[](const std::string& id) { return session::getCurrentSesssion(id).first; },
                        [](const openIDSessionData& d) { d.Save(); }});
  globalManager = &manager;
  return manager;
}

SessionManager& globalSessionManager() { return *globalManager; }

}  // namespace conversation
