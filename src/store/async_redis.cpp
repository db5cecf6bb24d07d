#include "store/async_redis.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <deque>
#include <optional>

namespace store {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The replies of one run(), gathered until the last has come; then handed to the waiting
// coroutine on its own executor.
class Batch {
 public:
  explicit Batch(std::size_t size) : replies_(size), left_(size) {}
  virtual ~Batch() = default;
  void put(std::size_t index, RedisReply reply) {
    replies_[index] = std::move(reply);
    if (--left_ == 0) finish(std::move(replies_));  // deletes this
  }

 protected:
  virtual void finish(std::vector<RedisReply> replies) = 0;

 private:
  std::vector<RedisReply> replies_;
  std::size_t left_;
};

template <typename Handler>
class BatchOf final : public Batch {
 public:
  BatchOf(std::size_t size, Handler h) : Batch(size), handler_(std::move(h)) {}

 private:
  void finish(std::vector<RedisReply> replies) override {
    // Posted, not called: the coroutine must not run inside hiredis's reply processing.
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, [h = std::move(handler_), r = std::move(replies)]() mutable {
      std::move(h)(std::move(r));
    });
    delete this;
  }
  Handler handler_;
};

class BatchCall final : public Batch {
 public:
  BatchCall(std::size_t size, std::function<void(std::vector<RedisReply>)> done)
      : Batch(size), done_(std::move(done)) {}

 private:
  void finish(std::vector<RedisReply> replies) override {
    if (done_) done_(std::move(replies));
    delete this;
  }
  std::function<void(std::vector<RedisReply>)> done_;
};

// What hiredis hands back with each reply: the batch and the command's place in it.
struct Slot {
  Batch* batch;
  std::size_t index;
};

RedisReply unreachable(std::string reason) {
  RedisReply r;
  r.text = std::move(reason);
  return r;
}

}  // namespace

// The connection of one loop. Everything here runs on that loop's thread.
class AsyncRedis::Link {
 public:
  Link(AsyncRedis& owner, asio::io_context& loop) : owner_(owner), loop_(loop), timer_(loop) {}
  ~Link() {
    if (ac_) redisAsyncFree(ac_);  // answers what is in flight "unreachable"
  }

  asio::io_context& loop() { return loop_; }

  void send(std::vector<RedisCommand>& commands, Batch* batch) {
    const std::uint64_t failuresBefore = owner_.health_.failures();
    if (!ac_ && !connect()) {
      for (std::size_t i = 0; i < commands.size(); ++i) batch->put(i, unreachable(reason_));
      return;
    }
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      argv.clear();
      lens.clear();
      for (const auto& a : commands[i]) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      auto* slot = new Slot{batch, i};
      if (!ac_ || redisAsyncCommandArgv(ac_, &Link::onReply, slot, static_cast<int>(argv.size()),
                                        argv.data(), lens.data()) != REDIS_OK) {
        delete slot;
        batch->put(i, unreachable(reason_.empty() ? "connection closed" : reason_));
        continue;
      }
      sent_.push_back({Clock::now(), failuresBefore});
    }
    watch();
  }

 private:
  struct Sent {
    Clock::time_point at;
    std::uint64_t failuresBefore;
  };

  // Starts a connection (and its AUTH, queued before anything else). False when none is tried.
  bool connect() {
    // Another connection reaching Redis since this one failed ends the wait at once, so that no
    // loop goes on with local files once Redis is said to be reachable again.
    if (downSince_ && !owner_.health_.reachable() &&
        Clock::now() - *downSince_ < owner_.options_.retryAfter) {
      reason_ = "not retried yet";
      return false;
    }
    const std::string& address = owner_.options_.address;
    auto colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    int port = std::atoi(address.c_str() + colon + 1);
    redisAsyncContext* ac = redisAsyncConnect(host.c_str(), port);
    if (!ac) {
      failed("cannot allocate a connection");
      return false;
    }
    if (ac->err) {
      std::string why = ac->errstr;
      redisAsyncFree(ac);
      failed(why);
      return false;
    }
    ac_ = ac;
    ++generation_;
    reason_.clear();
    connectedBy_ = Clock::now() + owner_.options_.connectTimeout;
    connected_ = false;
    descriptor_.emplace(loop_, ac->c.fd);
    ac->data = this;
    ac->ev.data = this;
    ac->ev.addRead = [](void* p) { static_cast<Link*>(p)->want(true); };
    ac->ev.delRead = [](void* p) { static_cast<Link*>(p)->reading_ = false; };
    ac->ev.addWrite = [](void* p) { static_cast<Link*>(p)->want(false); };
    ac->ev.delWrite = [](void* p) { static_cast<Link*>(p)->writing_ = false; };
    ac->ev.cleanup = [](void* p) { static_cast<Link*>(p)->cleanup(); };
    redisAsyncSetConnectCallback(ac, &Link::onConnect);
    redisAsyncSetDisconnectCallback(ac, &Link::onDisconnect);
    const std::string& password = owner_.options_.password;
    if (!password.empty()) {
      const char* argv[] = {"AUTH", password.c_str()};
      const std::size_t lens[] = {4, password.size()};
      redisAsyncCommandArgv(ac, &Link::onAuth, nullptr, 2, argv, lens);
      sent_.push_back({Clock::now(), owner_.health_.failures()});
    }
    return true;
  }

  // hiredis wants to hear when the socket can be read (or written): wait for it on the loop.
  void want(bool read) {
    (read ? reading_ : writing_) = true;
    bool& waiting = read ? readWaiting_ : writeWaiting_;
    if (waiting || !descriptor_) return;
    waiting = true;
    auto type = read ? asio::posix::stream_descriptor::wait_read
                     : asio::posix::stream_descriptor::wait_write;
    descriptor_->async_wait(type, [this, read, gen = generation_](boost::system::error_code ec) {
      if (gen != generation_) return;  // a wait of a connection that is gone
      (read ? readWaiting_ : writeWaiting_) = false;
      if (ec || !ac_ || !(read ? reading_ : writing_)) return;
      if (read) {
        redisAsyncHandleRead(ac_);
      } else {
        redisAsyncHandleWrite(ac_);
      }
      // hiredis asks again (addRead) for what it still wants; a wait that ran keeps it going.
      if (gen == generation_ && ac_ && (read ? reading_ : writing_)) want(read);
    });
  }

  // The context is being freed (by hiredis or by us): the descriptor is hiredis's to close.
  void cleanup() {
    reading_ = writing_ = false;
    if (descriptor_) {
      boost::system::error_code ignored;  // the waits end with operation_aborted, unheeded
      descriptor_->cancel(ignored);
      descriptor_->release();
      descriptor_.reset();
    }
    ac_ = nullptr;
    ++generation_;
    readWaiting_ = writeWaiting_ = watching_ = false;
    connected_ = false;
    sent_.clear();
    timer_.cancel();
  }

  // Arms the time-out for the oldest command in flight (or the connect).
  void watch() {
    if (watching_ || sent_.empty() || !ac_) return;
    Clock::time_point deadline = sent_.front().at + owner_.options_.commandTimeout;
    if (!connected_) deadline = std::min(deadline, connectedBy_);
    watching_ = true;
    timer_.expires_at(deadline);
    timer_.async_wait([this, gen = generation_](boost::system::error_code) {
      if (gen != generation_) return;  // the timer of a connection that is gone
      watching_ = false;
      if (!ac_ || sent_.empty()) return;
      // A busy loop may run this before the wait for replies already in: read them first.
      if (connected_) redisAsyncHandleRead(ac_);
      if (gen != generation_ || !ac_ || sent_.empty()) return;
      const Clock::time_point now = Clock::now();
      if (!connected_ && now >= connectedBy_) {
        fail("connect timed out");
      } else if (now - sent_.front().at >= owner_.options_.commandTimeout) {
        fail("command timed out");
      } else {
        watch();
      }
    });
  }

  void failed(const std::string& why) {
    reason_ = why;
    downSince_ = Clock::now();
    owner_.health_.failed(why);
  }

  // Gives the connection up: every command in flight is answered "unreachable".
  void fail(const std::string& why) {
    failed(why);
    if (ac_) redisAsyncFree(ac_);  // deferred by hiredis when inside one of its callbacks
  }

  void replied(const redisReply* reply, Slot* slot) {
    std::uint64_t failuresBefore = owner_.health_.failures();
    if (!sent_.empty()) {
      failuresBefore = sent_.front().failuresBefore;
      sent_.pop_front();
    }
    std::unique_ptr<Slot> own(slot);
    if (!reply) {
      own->batch->put(own->index, unreachable(reason_.empty() ? "connection lost" : reason_));
      return;
    }
    const bool back = downSince_.has_value();
    downSince_.reset();
    owner_.health_.succeeded(failuresBefore);
    if (back && owner_.reachableAgain_) asio::post(loop_, owner_.reachableAgain_);
    own->batch->put(own->index, fromHiredis(reply));
    if (!watching_) watch();
  }

  static void onReply(redisAsyncContext* ac, void* reply, void* privdata) {
    static_cast<Link*>(ac->data)->replied(static_cast<redisReply*>(reply),
                                          static_cast<Slot*>(privdata));
  }

  static void onAuth(redisAsyncContext* ac, void* raw, void*) {
    auto* self = static_cast<Link*>(ac->data);
    if (!self->sent_.empty()) self->sent_.pop_front();
    auto* reply = static_cast<redisReply*>(raw);
    if (!reply) return;
    if (reply->type == REDIS_REPLY_ERROR) {
      // Redis's own error text; it never repeats the password.
      self->fail("AUTH refused: " + std::string(reply->str, reply->len));
    }
  }

  static void onConnect(const redisAsyncContext* ac, int status) {
    auto* self = static_cast<Link*>(ac->data);
    if (status == REDIS_OK) {
      self->connected_ = true;
      return;
    }
    // hiredis frees the context after this; its commands are answered with no reply.
    self->failed(ac->errstr[0] ? ac->errstr : "cannot connect");
  }

  static void onDisconnect(const redisAsyncContext* ac, int status) {
    auto* self = static_cast<Link*>(ac->data);
    if (status != REDIS_OK) self->failed(ac->errstr[0] ? ac->errstr : "connection lost");
  }

  AsyncRedis& owner_;
  asio::io_context& loop_;
  redisAsyncContext* ac_ = nullptr;
  std::uint64_t generation_ = 0;  // of ac_; waits and timers of an older context are unheeded
  std::optional<asio::posix::stream_descriptor> descriptor_;  // does not own the socket
  bool reading_ = false, writing_ = false;                    // what hiredis wants to hear about
  bool readWaiting_ = false, writeWaiting_ = false;           // a wait is outstanding
  bool connected_ = false;
  Clock::time_point connectedBy_{};
  std::deque<Sent> sent_;  // commands in flight, oldest first (Redis answers in order)
  asio::steady_timer timer_;
  bool watching_ = false;
  std::optional<Clock::time_point> downSince_;  // the last failure, until a reply comes
  std::string reason_;                          // why the last connection failed
};

AsyncRedis::AsyncRedis(RedisOptions options, base::EventLoops& loops, RedisHealth& health)
    : options_(std::move(options)), health_(health) {
  for (unsigned i = 0; i < loops.size(); ++i) {
    loops_.push_back(&loops.loop(i));
    links_.push_back(std::make_unique<Link>(*this, loops.loop(i)));
  }
}

AsyncRedis::~AsyncRedis() = default;

AsyncRedis::Link* AsyncRedis::linkHere() {
  const int i = base::EventLoops::current();
  if (i < 0 || static_cast<std::size_t>(i) >= links_.size()) return nullptr;
  if (base::EventLoops::currentLoop() != loops_[static_cast<std::size_t>(i)]) return nullptr;
  return links_[static_cast<std::size_t>(i)].get();
}

bool AsyncRedis::servesThisThread() const {
  const int i = base::EventLoops::current();
  return i >= 0 && static_cast<std::size_t>(i) < loops_.size() &&
         base::EventLoops::currentLoop() == loops_[static_cast<std::size_t>(i)];
}

asio::awaitable<std::vector<RedisReply>> AsyncRedis::run(std::vector<RedisCommand> commands) {
  Link* link = linkHere();
  if (!link || commands.empty()) {
    std::vector<RedisReply> out(commands.size(), unreachable("not on an event loop"));
    co_return out;
  }
  auto initiation = [link, &commands](auto handler) {
    using Handler = decltype(handler);
    auto* batch = new BatchOf<Handler>(commands.size(), std::move(handler));
    link->send(commands, batch);
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::vector<RedisReply>)>(initiation,
                                                                         asio::use_awaitable);
}

asio::awaitable<RedisReply> AsyncRedis::command(RedisCommand args) {
  std::vector<RedisCommand> one;
  one.push_back(std::move(args));
  std::vector<RedisReply> replies = co_await run(std::move(one));
  co_return std::move(replies.front());
}

void AsyncRedis::post(std::vector<RedisCommand> commands,
                      std::function<void(std::vector<RedisReply>)> done) {
  Link* link = linkHere();
  if (!link || commands.empty()) {
    std::vector<RedisReply> out(commands.size(), unreachable("not on an event loop"));
    if (done) done(std::move(out));
    return;
  }
  auto* batch = new BatchCall(commands.size(), std::move(done));
  link->send(commands, batch);
}

namespace {
AsyncRedis* sharedAsync = nullptr;
}

void startSharedAsyncRedis(RedisOptions options, base::EventLoops& loops) {
  RedisClient* blocking = sharedRedis();
  static RedisHealth own(options.address);
  RedisHealth& health = blocking ? blocking->health() : own;
  // Never destroyed: its connections live as long as the process's loops.
  sharedAsync =
      new AsyncRedis(std::move(options), loops, health);  // NOLINT(cppcoreguidelines-owning-memory)
}

AsyncRedis* sharedAsyncRedis() { return sharedAsync; }

}  // namespace store
