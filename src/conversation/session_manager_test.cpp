#include "conversation/session_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <thread>

namespace conversation {
namespace {

namespace asio = boost::asio;

// The network threads: an io_context run by four threads until the test ends.
class Loop {
 public:
  Loop() : guard_(io.get_executor()) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Loop() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Plays the callback handlers: queues messages the way intake does and collects each reply.
class Platform {
 public:
  Platform(Loop& loop, SessionManager& manager) : manager_(manager), io_(loop.io) {}

  // Sends `texts` from `openID` in this order (each queued after the previous one) and returns
  // one future reply per text. With `waitQueued`, returns only once all are queued.
  std::vector<std::future<std::string>> send(const std::string& openID,
                                             const std::vector<std::string>& texts,
                                             bool waitQueued = false) {
    std::vector<std::future<std::string>> replies;
    auto promises = std::make_shared<std::vector<std::promise<std::string>>>(texts.size());
    for (auto& p : *promises) replies.push_back(p.get_future());
    auto queued = std::make_shared<std::promise<void>>();
    auto done = queued->get_future();
    asio::co_spawn(io_, sendAll(openID, texts, promises, queued), asio::detached);
    if (waitQueued) done.wait();
    return replies;
  }

 private:
  asio::awaitable<void> sendAll(std::string openID, std::vector<std::string> texts,
                                std::shared_ptr<std::vector<std::promise<std::string>>> promises,
                                std::shared_ptr<std::promise<void>> queued) {
    for (size_t i = 0; i < texts.size(); ++i) {
      message::InWechatMsg v;
      v.header.FromUserName = openID;
      v.header.MsgType = "text";
      v.body = message::TextMsg{texts[i], static_cast<std::int64_t>(i)};
      auto reply = std::make_shared<message::ReplyChannel>(io_.get_executor(), 0);
      v.instantResponse = reply;
      asio::co_spawn(io_, awaitReply(reply, promises, i), asio::detached);
      co_await manager_.enqueue(std::move(v));
    }
    queued->set_value();
  }

  static asio::awaitable<void> awaitReply(
      std::shared_ptr<message::ReplyChannel> reply,
      std::shared_ptr<std::vector<std::promise<std::string>>> promises, size_t i) {
    auto [ec, text] = co_await reply->async_receive(asio::as_tuple(asio::use_awaitable));
    (*promises)[i].set_value(ec ? "<error>" : text);
  }

  SessionManager& manager_;
  asio::io_context& io_;
};

std::string contentOf(const message::InWechatMsg& v) {
  return std::get<message::TextMsg>(v.body).Content;
}

void answer(const message::InWechatMsg& v, const std::string& text) {
  base::blockingSend(*v.instantResponse, text);
}

// Records what the workers see: per user the handled texts in order, and whether two workers of
// one user ever ran at once.
struct Journal {
  std::mutex mutex;  // guards every field
  std::map<std::string, std::vector<std::string>> handled;
  std::map<std::string, int> running;
  bool overlapped = false;
  int loads = 0;
  std::vector<std::string> saved;

  void begin(const std::string& user, const std::string& text) {
    std::lock_guard lock(mutex);
    if (running[user]++ > 0) overlapped = true;
    handled[user].push_back(text);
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
            openIDSessionData d;
            d.OpenID = id;
            return d;
          },
          [&journal](const openIDSessionData& d) {
            std::lock_guard lock(journal.mutex);
            journal.saved.push_back(d.OpenID + "|" + d.Procedure);
          }};
}

// The manager with its network threads and worker pool, torn down in a safe order: workers
// first (while the network threads still take their sends), then the manager's task, the
// manager, and last the threads.
class SessionManagerTest : public ::testing::Test {
 protected:
  void start(MessageHandler handler) {
    manager = std::make_unique<SessionManager>(loop->io, 2048, *pool, std::move(handler),
                                               storeFor(journal));
    platform = std::make_unique<Platform>(*loop, *manager);
  }
  void TearDown() override {
    pool.reset();
    manager->stop();
    platform.reset();
    manager.reset();
    loop.reset();
  }

  Journal journal;
  std::unique_ptr<Loop> loop = std::make_unique<Loop>();
  std::unique_ptr<base::WorkerPool> pool = std::make_unique<base::WorkerPool>();
  std::unique_ptr<SessionManager> manager;
  std::unique_ptr<Platform> platform;
};

std::vector<std::string> numbered(const std::string& user, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(user + "#" + std::to_string(i));
  return out;
}

TEST_F(SessionManagerTest, EveryReplyMatchesItsMessageAndEachUsersOrderIsKept) {
  start([&](openIDSessionData&, const message::InWechatMsg& v) {
    journal.begin(v.header.FromUserName, contentOf(v));
    std::this_thread::yield();
    journal.end(v.header.FromUserName);
    answer(v, "re:" + contentOf(v));
  });
  std::map<std::string, std::vector<std::future<std::string>>> replies;
  for (int u = 0; u < 30; ++u) {
    std::string user = "user" + std::to_string(u);
    replies[user] = platform->send(user, numbered(user, 12));
  }
  for (auto& [user, futures] : replies) {
    auto expected = numbered(user, 12);
    for (size_t i = 0; i < futures.size(); ++i) EXPECT_EQ(futures[i].get(), "re:" + expected[i]);
  }
  std::lock_guard lock(journal.mutex);
  EXPECT_FALSE(journal.overlapped);
  for (int u = 0; u < 30; ++u) {
    std::string user = "user" + std::to_string(u);
    EXPECT_EQ(journal.handled[user], numbered(user, 12));
  }
}

TEST_F(SessionManagerTest, SlowUserDelaysOnlyItself) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  start([&](openIDSessionData&, const message::InWechatMsg& v) {
    if (v.header.FromUserName == "slow") released.wait();
    answer(v, "re:" + contentOf(v));
  });
  auto slow = platform->send("slow", {"a", "b"});
  auto fast = platform->send("fast", {"x", "y", "z"});
  EXPECT_EQ(fast[0].get(), "re:x");
  EXPECT_EQ(fast[2].get(), "re:z");
  EXPECT_EQ(slow[0].wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(slow[0].get(), "re:a");
  EXPECT_EQ(slow[1].get(), "re:b");
}

TEST_F(SessionManagerTest, MoreMessagesThanTheJobQueueHoldsAreAllAnsweredInOrder) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  start([&](openIDSessionData&, const message::InWechatMsg& v) {
    if (contentOf(v) == "busy#0") released.wait();
    journal.begin(v.header.FromUserName, contentOf(v));
    journal.end(v.header.FromUserName);
    answer(v, contentOf(v));
  });
  auto busy = platform->send("busy", numbered("busy", 180));
  auto other = platform->send("other", {"o"});
  release.set_value();
  for (int round = 0; round < 3; ++round) {
    // Bursts after the worker may have ended: the next worker must pick them up.
    auto more = platform->send("burst", numbered("burst" + std::to_string(round), 120));
    for (size_t i = 0; i < more.size(); ++i) {
      EXPECT_EQ(more[i].get(), "burst" + std::to_string(round) + "#" + std::to_string(i));
    }
  }
  auto expected = numbered("busy", 180);
  for (size_t i = 0; i < busy.size(); ++i) EXPECT_EQ(busy[i].get(), expected[i]);
  EXPECT_EQ(other[0].get(), "o");
  std::lock_guard lock(journal.mutex);
  EXPECT_EQ(journal.handled["busy"], expected);
}

TEST_F(SessionManagerTest, SessionIsLoadedOnceAndSavedOnceWhenItsMessagesAreDone) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  start([&](openIDSessionData& data, const message::InWechatMsg& v) {
    released.wait();
    data.Procedure = "changed by the handler";  // a copy: never saved
    answer(v, contentOf(v));
  });
  auto replies = platform->send("u", {"1", "2", "3"}, /*waitQueued=*/true);
  release.set_value();
  for (auto& r : replies) r.get();
  // The save follows the last reply; give the manager a moment to process the report.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(journal.mutex);
      if (!journal.saved.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(journal.mutex);
  EXPECT_EQ(journal.loads, 1);
  EXPECT_EQ(journal.saved, std::vector<std::string>{"u|"});  // the record as loaded
}

}  // namespace
}  // namespace conversation
