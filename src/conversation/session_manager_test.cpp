#include "conversation/session_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.hpp"

namespace conversation {
namespace {

namespace asio = boost::asio;

// Plays the callback handlers: queues messages the way intake does, from a chosen loop, and
// collects each reply.
class Platform {
 public:
  Platform(base::EventLoops& loops, SessionManager& manager) : loops_(loops), manager_(manager) {}

  // Sends `texts` from `openID` in this order (each queued after the previous one), from loop
  // `from`, and returns one future reply per text. `queued` is set once all are queued.
  std::vector<std::future<std::string>> send(const std::string& openID,
                                             const std::vector<std::string>& texts,
                                             unsigned from = 0,
                                             std::promise<void>* queued = nullptr) {
    std::vector<std::future<std::string>> replies;
    auto promises = std::make_shared<std::vector<std::promise<std::string>>>(texts.size());
    for (auto& p : *promises) replies.push_back(p.get_future());
    auto& io = loops_.loop(from % loops_.size());
    asio::co_spawn(io, sendAll(io, openID, texts, promises, queued), asio::detached);
    return replies;
  }

 private:
  asio::awaitable<void> sendAll(asio::io_context& io, std::string openID,
                                std::vector<std::string> texts,
                                std::shared_ptr<std::vector<std::promise<std::string>>> promises,
                                std::promise<void>* queued) {
    for (size_t i = 0; i < texts.size(); ++i) {
      message::InWechatMsg v;
      v.header.FromUserName = openID;
      v.header.MsgType = "text";
      v.body = message::TextMsg{texts[i], static_cast<std::int64_t>(i)};
      auto reply = std::make_shared<message::ReplyChannel>(io.get_executor(), 1);
      v.instantResponse = reply;
      asio::co_spawn(io, awaitReply(reply, promises, i), asio::detached);
      bool ok = co_await manager_.enqueue(std::move(v));
      if (!ok) (*promises)[i].set_value("<not queued>");
    }
    if (queued) queued->set_value();
  }

  static asio::awaitable<void> awaitReply(
      std::shared_ptr<message::ReplyChannel> reply,
      std::shared_ptr<std::vector<std::promise<std::string>>> promises, size_t i) {
    auto [ec, text] = co_await reply->async_receive(asio::as_tuple(asio::use_awaitable));
    (*promises)[i].set_value(ec ? "<error>" : text);
  }

  base::EventLoops& loops_;
  SessionManager& manager_;
};

std::string contentOf(const message::InWechatMsg& v) {
  return std::get<message::TextMsg>(v.body).Content;
}

void answer(const message::InWechatMsg& v, const std::string& text) {
  ASSERT_TRUE(v.instantResponse->try_send(boost::system::error_code{}, text));
}

// Texts starting with "call:" stand for messages whose handling calls out.
bool callsOut(const message::InWechatMsg& v) { return contentOf(v).starts_with("call:"); }

// Runs a handler's work: a message that calls out does it on the pool, as the production
// handler does its outside calls' blocking parts; the others at once on the loop.
template <typename F>
asio::awaitable<void> work(base::WorkerPool& pool, const message::InWechatMsg& v, F part) {
  if (!callsOut(v)) {
    part();
    co_return;
  }
  auto job = [part = std::move(part)]() mutable {
    part();
    return true;
  };
  co_await base::runBlocking(pool, std::move(job));
}

// Records what the workers see: per user the handled texts in order, whether two workers of
// one user ever ran at once, and on which kind of thread each message was handled.
struct Journal {
  std::mutex mutex;  // guards every field
  std::map<std::string, std::vector<std::string>> handled;
  std::map<std::string, int> running;
  bool overlapped = false;
  int loads = 0;
  std::vector<std::string> saved;
  std::promise<void> firstSave;
  std::map<std::string, bool> onLoop;  // text -> handled on an event loop

  void begin(const std::string& user, const std::string& text) {
    std::lock_guard lock(mutex);
    if (running[user]++ > 0) overlapped = true;
    handled[user].push_back(text);
    onLoop[text] = base::EventLoops::current() >= 0;
  }
  void end(const std::string& user) {
    std::lock_guard lock(mutex);
    --running[user];
  }
};

SessionStoreHooks storeFor(Journal& journal) {
  return {[&journal](const std::string& id) {
            std::lock_guard lock(journal.mutex);
            ++journal.loads;
            OpenIDSessionData d;
            d.OpenID = id;
            return d;
          },
          [&journal](const OpenIDSessionData& d) {
            std::lock_guard lock(journal.mutex);
            journal.saved.push_back(d.OpenID + "|" + d.Procedure);
            if (journal.saved.size() == 1) journal.firstSave.set_value();
          }};
}

// The manager on its own loops and worker pool. Teardown: the loops first (a loop may still hand
// a save to the pool after the last reply), then the pool (its jobs' posts to the stopped loops
// are dropped with them), then the manager.
class SessionManagerTest : public ::testing::Test {
 protected:
  void start(MessageHandler handler, unsigned loopCount = 3, std::size_t capacity = 2048) {
    loops = std::make_unique<base::EventLoops>(loopCount);
    manager = std::make_unique<SessionManager>(*loops, capacity, *pool, std::move(handler),
                                               storeFor(journal));
    platform = std::make_unique<Platform>(*loops, *manager);
    loops->start();
  }
  // Journals each message and answers "re:" + its text, on the pool for "call:" texts.
  MessageHandler journaledEcho() {
    return [this](OpenIDSessionData&, const message::InWechatMsg& v) -> asio::awaitable<void> {
      auto part = [this, &v] {
        journal.begin(v.header.FromUserName, contentOf(v));
        std::this_thread::yield();
        journal.end(v.header.FromUserName);
        answer(v, "re:" + contentOf(v));
      };
      co_await work(*pool, v, std::move(part));
    };
  }
  void TearDown() override {
    // A handling still finishing holds a reply channel of another loop: let the sessions end
    // first (bounded, for tests that leave one waiting), so no loop is destroyed under them.
    for (int i = 0; i < 200 && manager && manager->liveSessions() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    loops->stop();
    pool.reset();
    platform.reset();
    manager.reset();
    loops.reset();
    base::flushOutput();
  }

  Journal journal;
  std::unique_ptr<base::WorkerPool> pool = std::make_unique<base::WorkerPool>();
  std::unique_ptr<base::EventLoops> loops;
  std::unique_ptr<SessionManager> manager;
  std::unique_ptr<Platform> platform;
};

std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(prefix + "#" + std::to_string(i));
  return out;
}

TEST_F(SessionManagerTest, EveryReplyMatchesItsMessageAndEachUsersOrderIsKept) {
  start(journaledEcho());
  // Every third message calls out, so a user's messages move between its loop and the pool;
  // users send from every loop, so most messages are handled on another loop than their own.
  std::map<std::string, std::vector<std::string>> sent;
  std::map<std::string, std::vector<std::future<std::string>>> replies;
  for (int u = 0; u < 30; ++u) {
    std::string user = "user" + std::to_string(u);
    for (int i = 0; i < 12; ++i) {
      sent[user].push_back((i % 3 == 0 ? "call:" : "") + user + "#" + std::to_string(i));
    }
    replies[user] = platform->send(user, sent[user], u);
  }
  for (auto& [user, futures] : replies) {
    for (size_t i = 0; i < futures.size(); ++i) EXPECT_EQ(futures[i].get(), "re:" + sent[user][i]);
  }
  std::lock_guard lock(journal.mutex);
  EXPECT_FALSE(journal.overlapped);
  for (auto& [user, texts] : sent) EXPECT_EQ(journal.handled[user], texts);
}

// One user's messages arriving on every loop at once: whichever loop takes the user, one worker
// handles them all, each loop's messages in the order they were sent; after a round is over the
// user is free to be taken by another loop.
TEST_F(SessionManagerTest, OneUsersMessagesFromEveryLoopAtOnceHaveOneWorkerAndKeepTheirOrder) {
  start(journaledEcho());
  for (int round = 0; round < 4; ++round) {
    std::vector<std::vector<std::string>> sent(3);
    std::vector<std::vector<std::future<std::string>>> replies;
    for (unsigned from = 0; from < 3; ++from) {
      for (int i = 0; i < 10; ++i) {
        sent[from].push_back((i % 2 ? "call:" : "") + std::to_string(round) + "/" +
                             std::to_string(from) + "#" + std::to_string(i));
      }
      replies.push_back(platform->send("busy", sent[from], from + static_cast<unsigned>(round)));
    }
    for (unsigned from = 0; from < 3; ++from) {
      for (std::size_t i = 0; i < sent[from].size(); ++i) {
        EXPECT_EQ(replies[from][i].get(), "re:" + sent[from][i]);
      }
    }
    std::lock_guard lock(journal.mutex);
    for (unsigned from = 0; from < 3; ++from) {
      std::vector<std::string> seen;
      for (const auto& text : journal.handled["busy"]) {
        if (std::find(sent[from].begin(), sent[from].end(), text) != sent[from].end()) {
          seen.push_back(text);
        }
      }
      EXPECT_EQ(seen, sent[from]) << "round " << round << ", loop " << from;
    }
  }
  std::lock_guard lock(journal.mutex);
  EXPECT_FALSE(journal.overlapped);
  EXPECT_EQ(journal.handled["busy"].size(), 120u);
}

TEST_F(SessionManagerTest, MessagesThatCallOutRunOnThePoolAndTheOthersOnTheirLoop) {
  start([&](OpenIDSessionData&, const message::InWechatMsg& v) -> asio::awaitable<void> {
    auto part = [&] {
      journal.begin(v.header.FromUserName, contentOf(v));
      journal.end(v.header.FromUserName);
      answer(v, contentOf(v));
    };
    co_await work(*pool, v, std::move(part));
  });
  auto replies = platform->send("u", {"plain", "call:out", "plain again"}, 1);
  for (auto& r : replies) r.get();
  std::lock_guard lock(journal.mutex);
  EXPECT_TRUE(journal.onLoop["plain"]);
  EXPECT_FALSE(journal.onLoop["call:out"]);
  EXPECT_TRUE(journal.onLoop["plain again"]);
}

TEST_F(SessionManagerTest, SlowUserDelaysOnlyItself) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // One loop: the slow user and the fast one share the shard.
  start(
      [&](OpenIDSessionData&, const message::InWechatMsg& v) -> asio::awaitable<void> {
        auto part = [&] {
          if (v.header.FromUserName == "slow") released.wait();
          answer(v, "re:" + contentOf(v));
        };
        co_await work(*pool, v, std::move(part));
      },
      1);
  auto slow = platform->send("slow", {"call:a", "call:b"});
  auto fast = platform->send("fast", {"x", "call:y", "z"});
  EXPECT_EQ(fast[0].get(), "re:x");
  EXPECT_EQ(fast[1].get(), "re:call:y");
  EXPECT_EQ(fast[2].get(), "re:z");
  EXPECT_EQ(slow[0].wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(slow[0].get(), "re:call:a");
  EXPECT_EQ(slow[1].get(), "re:call:b");
}

TEST_F(SessionManagerTest, MoreMessagesThanTheJobQueueHoldsAreAllAnsweredInOrder) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  start(
      [&](OpenIDSessionData&, const message::InWechatMsg& v) -> asio::awaitable<void> {
        auto part = [&] {
          if (contentOf(v) == "call:busy") released.wait();
          journal.begin(v.header.FromUserName, contentOf(v));
          journal.end(v.header.FromUserName);
          answer(v, contentOf(v));
        };
        co_await work(*pool, v, std::move(part));
      },
      2);
  std::vector<std::string> busyTexts = numbered("busy", 180);
  busyTexts[0] = "call:busy";
  auto busy = platform->send("busy", busyTexts);
  auto other = platform->send("other", {"o"}, 1);
  release.set_value();
  for (int round = 0; round < 3; ++round) {
    // Bursts after the worker may have ended: the next worker must pick them up.
    auto texts = numbered("burst" + std::to_string(round), 120);
    auto more = platform->send("burst", texts, round);
    for (size_t i = 0; i < more.size(); ++i) EXPECT_EQ(more[i].get(), texts[i]);
  }
  for (size_t i = 0; i < busy.size(); ++i) EXPECT_EQ(busy[i].get(), busyTexts[i]);
  EXPECT_EQ(other[0].get(), "o");
  std::lock_guard lock(journal.mutex);
  EXPECT_EQ(journal.handled["busy"], busyTexts);
}

TEST_F(SessionManagerTest, TheIntakeWaitsWhileTheInboundBoundIsReached) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // One shard with an inbound bound of 2: the first message holds the worker, 50 fill the job
  // queue, one more holds up the shard, two fill the inbound queue; the 55th must wait.
  start(
      [&](OpenIDSessionData&, const message::InWechatMsg& v) -> asio::awaitable<void> {
        auto part = [&] {
          if (contentOf(v) == "call:hold") released.wait();
          answer(v, contentOf(v));
        };
        co_await work(*pool, v, std::move(part));
      },
      1, 2);
  std::vector<std::string> texts = numbered("m", 55);
  texts[0] = "call:hold";
  std::promise<void> firstQueued;
  auto held = platform->send("u", texts, 0, &firstQueued);
  std::promise<void> laterQueued;
  auto later = platform->send("v", {"late"}, 0, &laterQueued);
  auto firstDone = firstQueued.get_future();
  auto laterDone = laterQueued.get_future();
  EXPECT_EQ(firstDone.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(laterDone.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  firstDone.get();
  laterDone.get();
  for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].get(), texts[i]);
  EXPECT_EQ(later[0].get(), "late");
}

TEST_F(SessionManagerTest, AHandlerThatFailsStillGetsItsMessageOneReply) {
  start([&](OpenIDSessionData&, const message::InWechatMsg& v) -> asio::awaitable<void> {
    auto part = [&] {
      if (contentOf(v).ends_with("throw")) throw std::runtime_error("broken");
      answer(v, contentOf(v));
    };
    co_await work(*pool, v, std::move(part));
  });
  auto replies = platform->send("u", {"throw", "call:throw", "after"});
  EXPECT_EQ(replies[0].get(), "");
  EXPECT_EQ(replies[1].get(), "");
  EXPECT_EQ(replies[2].get(), "after");
}

TEST_F(SessionManagerTest, SessionIsLoadedOnceAndSavedOnceWhenItsMessagesAreDone) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  start([&](OpenIDSessionData& data, const message::InWechatMsg& v) -> asio::awaitable<void> {
    auto part = [&] {
      released.wait();
      data.Procedure = "changed by the handler";  // a copy: never saved
      answer(v, contentOf(v));
    };
    co_await work(*pool, v, std::move(part));
  });
  std::promise<void> queued;
  auto replies = platform->send("u", {"call:1", "call:2", "call:3"}, 0, &queued);
  queued.get_future().wait();
  release.set_value();
  for (auto& r : replies) r.get();
  journal.firstSave.get_future().wait();  // the save follows the last reply
  std::lock_guard lock(journal.mutex);
  EXPECT_EQ(journal.loads, 1);
  EXPECT_EQ(journal.saved, std::vector<std::string>{"u|"});  // the record as loaded
}

// A store whose load and save block (Redis): both run on the pool, never on a loop, and a
// user's next load waits for that user's save still in flight, so it reads what was saved.
TEST_F(SessionManagerTest, ABlockingStoreLoadsAndSavesOnThePoolInOrder) {
  std::mutex mutex;  // guards events
  std::vector<std::string> events;
  std::promise<void> saveEntered, releaseSave, secondSave;
  std::shared_future<void> saveReleased = releaseSave.get_future().share();
  int saves = 0;
  SessionStoreHooks hooks{
      [&](const std::string& id) {
        std::lock_guard lock(mutex);
        events.push_back(std::string("load ") +
                         (base::EventLoops::current() >= 0 ? "loop" : "pool"));
        OpenIDSessionData d;
        d.OpenID = id;
        return d;
      },
      [&](const OpenIDSessionData&) {
        bool first;
        {
          std::lock_guard lock(mutex);
          first = saves++ == 0;
          events.push_back(std::string("save ") +
                           (base::EventLoops::current() >= 0 ? "loop" : "pool"));
        }
        if (first) {
          saveEntered.set_value();
          saveReleased.wait();
        } else {
          secondSave.set_value();
        }
      },
      true};
  loops = std::make_unique<base::EventLoops>(2);
  manager = std::make_unique<SessionManager>(
      *loops, 2048, *pool,
      [](OpenIDSessionData&, const message::InWechatMsg& v) -> asio::awaitable<void> {
        answer(v, contentOf(v));
        co_return;
      },
      hooks);
  platform = std::make_unique<Platform>(*loops, *manager);
  loops->start();
  EXPECT_EQ(platform->send("u", {"a"})[0].get(), "a");
  saveEntered.get_future().wait();  // the first session has ended; its save is held
  std::promise<void> queued;
  auto second = platform->send("u", {"b"}, 0, &queued);
  queued.get_future().wait();
  // Released only after every loop has taken what was posted to it before, the second
  // message's session included.
  auto pending = std::make_shared<std::atomic<int>>(static_cast<int>(loops->size()));
  for (unsigned i = 0; i < loops->size(); ++i) {
    asio::post(loops->loop(i), [pending, &releaseSave] {
      if (--*pending == 0) releaseSave.set_value();
    });
  }
  EXPECT_EQ(second[0].get(), "b");
  secondSave.get_future().wait();
  std::lock_guard lock(mutex);
  EXPECT_EQ(events, (std::vector<std::string>{"load pool", "save pool", "load pool", "save pool"}));
}

TEST(SessionManagerDeathTest, UsedBeforeItIsStartedItEndsTheProcessWithALine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(globalSessionManager(), ::testing::ExitedWithCode(1),
              "the session manager is used before it was started");
}

}  // namespace
}  // namespace conversation
