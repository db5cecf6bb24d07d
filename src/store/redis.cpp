/*
 * Runs Redis commands over a small pool of blocking hiredis connections and copies each reply into
 * a value that owns its data. A command takes an idle connection or opens one, sends its
 * arguments, and hands the connection back once Redis has answered; a failure on the way empties
 * the pool and starts a pause before the next connection attempt. The client's mutex guards the
 * pool and the time of the last failure but is not held while talking to Redis, so threads work
 * side by side on separate connections. The process-wide client has to be started before other
 * code asks for it.
 */
#include "store/redis.hpp"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cstdlib>

#include "base/log.hpp"

namespace store {
namespace {

// Splits into whole seconds and a rest in microseconds, because tv_usec has to stay below one
// million: 1500 ms becomes 1 s and 500000 us.
timeval toTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

}  // namespace

// Copies everything out of `r`, which must not be null, so the caller may free the hiredis reply
// right afterwards. Nested arrays are copied by recursion.
RedisReply fromHiredis(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::string;
      // The length comes from hiredis rather than from a terminating zero, so a value with zero
      // bytes inside is kept whole.
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::status;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::error;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_NIL:
      out.kind = RedisReply::Kind::nil;
      break;
    default:
      out.kind = RedisReply::Kind::array;
      for (std::size_t i = 0; i < r->elements; ++i)
        out.elements.push_back(fromHiredis(r->element[i]));
      break;
  }
  return out;
}

void RedisClient::ContextFree::operator()(redisContext* c) const { redisFree(c); }

// health_ reads the address from options_, not from the parameter, which has been moved from by
// then. This relies on options_ being declared before health_.
RedisClient::RedisClient(RedisOptions options)
    : options_(std::move(options)), health_(options_.address) {}

RedisClient::~RedisClient() = default;

// argv only points into the caller's views, which is enough because run() blocks until the command
// is over. The lengths travel separately since a string_view need not end in a zero byte.
RedisReply RedisClient::command(std::initializer_list<std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return run(argv, lens);
}

RedisReply RedisClient::command(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return run(argv, lens);
}

RedisReply RedisClient::run(std::vector<const char*>& argv, const std::vector<std::size_t>& lens) {
  RedisReply out;
  // Read before anything is sent, so that a failure on another thread during this command shows:
  // if the count goes from 3 to 4 meanwhile, succeeded() ignores this answer.
  const std::uint64_t failuresBefore = health_.failures();
  // take() writes its reason straight into the reply, whose kind is still the default
  // `unreachable`, so returning `out` as it is reports the failure.
  Context c = take(out.text);
  if (!c) return out;
  void* raw = redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data());
  if (!raw) {
    // The connection is unusable after an I/O error or a time-out: drop it.
    out.text = c->errstr[0] ? c->errstr : "no reply";
    failed(out.text);
    return out;
  }
  auto* reply = static_cast<redisReply*>(raw);
  out = fromHiredis(reply);
  freeReplyObject(reply);
  // An error reply from Redis also gets here: the server answered, so the connection stays usable
  // and counts as a success.
  giveBack(std::move(c));
  health_.succeeded(failuresBefore);
  return out;
}

RedisClient::Context RedisClient::take(std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Context c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    // Tested under the lock, which is released before connecting so that a slow connect does not
    // hold up other threads. With a retryAfter of zero the elapsed time is never below it, and
    // each command tries again.
    if (!health_.reachable() &&
        std::chrono::steady_clock::now() - lastFailure_ < options_.retryAfter) {
      reason = "not retried yet";
      return nullptr;
    }
  }
  // Splits at the last colon: "localhost:6379" gives host "localhost" and port 6379.
  auto colon = options_.address.rfind(':');
  std::string host = options_.address.substr(0, colon);
  int port = std::atoi(options_.address.c_str() + colon + 1);
  Context c(redisConnectWithTimeout(host.c_str(), port, toTimeval(options_.connectTimeout)));
  if (!c) {
    reason = "cannot allocate a connection";
    failed(reason);
    return nullptr;
  }
  if (c->err) {
    reason = c->errstr;
    failed(reason);
    return nullptr;
  }
  // Set before AUTH, so that the login is bound by the command time-out as well.
  redisSetTimeout(c.get(), toTimeval(options_.commandTimeout));
  if (!options_.password.empty()) {
    const char* argv[] = {"AUTH", options_.password.c_str()};
    const std::size_t lens[] = {4, options_.password.size()};
    auto* r = static_cast<redisReply*>(redisCommandArgv(c.get(), 2, argv, lens));
    // A refused password is handled like a lost server: the caller sees `unreachable` instead of
    // `error`, and the pause before the next attempt begins.
    if (!r || r->type == REDIS_REPLY_ERROR) {
      // Redis's own error text; it never repeats the password.
      reason = r ? std::string("AUTH refused: ") + std::string(r->str, r->len)
                 : std::string(c->errstr[0] ? c->errstr : "no reply to AUTH");
      if (r) freeReplyObject(r);
      failed(reason);
      return nullptr;
    }
    freeReplyObject(r);
  }
  return c;
}

void RedisClient::giveBack(Context c) {
  std::lock_guard lock(mutex_);
  // With maxIdle connections already waiting, `c` is not stored and closes when it goes out of
  // scope.
  if (idle_.size() < options_.maxIdle) idle_.push_back(std::move(c));
}

void RedisClient::failed(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    // Stored before health_ turns to down, so a take() that finds Redis unreachable also finds the
    // time of a failure to measure from.
    lastFailure_ = std::chrono::steady_clock::now();
    // Idle connections share the fate of the one that failed; new ones are made when Redis is
    // back.
    idle_.clear();
  }
  health_.failed(reason);
}

void RedisHealth::failed(const std::string& reason) {
  std::lock_guard lock(mutex_);
  // Counted under the mutex that succeeded() holds while it compares, so a failure cannot slip in
  // between that comparison and the change of state.
  failures_.fetch_add(1);
  // exchange() returns the previous state, so when several threads fail together only the first
  // one logs.
  if (state_.exchange(State::down) != State::down) {
    everFailed_ = true;
    base::logWarning("redis {} unreachable: {}; using local files", address_, reason);
  }
}

void RedisHealth::succeeded(std::uint64_t failuresBefore) {
  // The usual case, left without taking the lock.
  if (state_.load() == State::up) return;
  std::lock_guard lock(mutex_);
  if (failures_.load() != failuresBefore) return;
  // Going from unknown to up stays silent; only a return from down is logged.
  if (state_.exchange(State::up) == State::down && everFailed_) {
    base::logf("redis {} reachable again", address_);
  }
}

namespace {
// Set once at start-up, before the loops run; only read afterwards.
std::unique_ptr<RedisClient> processClient;
std::string processKeyPrefix;
}  // namespace

void startSharedRedis(const RedisOptions& options, std::string keyPrefix) {
  // Replacing the client would leave pointers handed out by sharedRedis() dangling, so a second
  // start is treated as fatal.
  if (processClient) base::logFatal("the Redis client was started twice");
  processClient = std::make_unique<RedisClient>(options);
  processKeyPrefix = std::move(keyPrefix);
}

RedisClient* sharedRedis() { return processClient.get(); }

std::string redisKey(std::string_view name) { return processKeyPrefix + std::string(name); }

}  // namespace store
