#include "platform/access_token.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "base/event_loops.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/worker_pool.hpp"
#include "httpclient/http_client.hpp"
#include "metrics/metrics.hpp"
#include "platform/platform_error.hpp"
#include "platform/settings.hpp"
#include "platform/token_store.hpp"
#include "store/async_redis.hpp"
#include "store/redis.hpp"

namespace platform {
namespace {

// The largest lifetime in seconds whose nanosecond count fits a signed 64-bit integer.
constexpr std::int64_t kMaxLifetimeSeconds = 9223372036;

// What this process knows about the token beyond the store: the renewal in flight (merged), a
// renewed token that could not be stored, and the token the platform last rejected.
class TokenKeeper {
 public:
  struct Renewed {
    TokenFileResult result;
    std::uint64_t generation = 0;  // renewals finished once this result was in
  };

  // Number of renewals finished so far; taken before the store is read.
  std::uint64_t finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  // The token to use given what the store holds: the stored one unless it has expired or been
  // rejected, else the unstored renewed one while it lasts; nullopt when a renewal is needed. A
  // store that cannot be read is no reason to renew (with the "token" source that retires the
  // token of every other user of the account): the token this process last used serves while
  // it lasts. Logs once when the store becomes unreadable (or its reason changes) and once when
  // it can be read again.
  std::optional<AuthToken> usable(StoredToken loaded) {
    std::lock_guard lock(mutex_);
    noteReadability(loaded.unreadable);
    AuthToken stored = loaded.unreadable.empty() ? std::move(loaded.token) : known_;
    if (!rejected_.empty() && stored.AccessToken == rejected_) stored = AuthToken{};
    if (!isAuthTokenExpired(stored)) {
      known_ = stored;
      return stored;
    }
    if (!unstored_.AccessToken.empty() && !isAuthTokenExpired(unstored_)) return unstored_;
    return std::nullopt;
  }

  // Runs one renewal, or takes the result of the one in flight or of one that finished after
  // `seenBeforeRead` (unless its token has been rejected since).
  Renewed renew(std::uint64_t seenBeforeRead) {
    std::unique_lock lock(mutex_);
    if (inFlight_) {
      std::uint64_t ticket = finished_;
      done_.wait(lock, [&] { return finished_ != ticket; });
      return {last_, finished_};
    }
    if (finished_ != seenBeforeRead &&
        (rejected_.empty() || last_.token.AccessToken != rejected_)) {
      return {last_, finished_};
    }
    inFlight_ = true;
    const std::string rejected = rejected_;
    lock.unlock();
    // With a shared store another instance may renew at the same time; its token will do.
    TokenFileResult result = tokenStore().renewAlone(
        [&rejected](const AuthToken& t) {
          return !isAuthTokenExpired(t) && (rejected.empty() || t.AccessToken != rejected);
        },
        [] { return renewAuthToken(); });
    lock.lock();
    return finish(std::move(result));
  }

  // renew for a coroutine on an event loop: the fetch is a coroutine on the caller's loop, so is
  // the shared store's renewal lock, and a caller that finds a renewal in flight waits for it
  // without a thread.
  boost::asio::awaitable<Renewed> renewAsync(std::uint64_t seenBeforeRead) {
    std::unique_lock lock(mutex_);
    if (inFlight_) {
      auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
      waiters_.push_back(waiter);
      lock.unlock();
      // The renewer's wake-up runs on this loop, so it cannot come between the check and the
      // wait.
      if (!waiter->woken) {
        co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      lock.lock();
      co_return Renewed{last_, finished_};
    }
    if (finished_ != seenBeforeRead &&
        (rejected_.empty() || last_.token.AccessToken != rejected_)) {
      co_return Renewed{last_, finished_};
    }
    inFlight_ = true;
    const std::string rejected = rejected_;
    lock.unlock();
    // A renewal whose loop shuts down before it ends still ends, so no waiter waits forever.
    struct Abandoned {
      TokenKeeper* keeper;
      bool finished = false;
      ~Abandoned() {
        if (finished) return;
        std::lock_guard lock(keeper->mutex_);
        TokenFileResult result;
        result.err = "the renewal was abandoned: its event loop stopped";
        keeper->finish(std::move(result));
      }
    } abandoned{this};
    auto usable = [rejected](const AuthToken& t) {
      return !isAuthTokenExpired(t) && (rejected.empty() || t.AccessToken != rejected);
    };
    auto fetch = [] { return renewAuthTokenAsync(); };
    TokenFileResult result = co_await tokenStore().renewAloneAsync(usable, fetch);
    abandoned.finished = true;
    lock.lock();
    co_return finish(std::move(result));
  }

  void expire(const TokenResult& used) {
    std::lock_guard lock(mutex_);
    if (used.token.empty() || used.generation != finished_) return;  // already renewed since
    rejected_ = used.token;
    if (unstored_.AccessToken == used.token) unstored_ = AuthToken{};
  }

  // Counts a fetch; returns the number of fetches since local midnight, this one included.
  std::uint64_t countFetch() {
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(base::now()));
    std::tm local{};
    localtime_r(&t, &local);
    const int day = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    std::lock_guard lock(mutex_);
    if (day != fetchDay_) {
      fetchDay_ = day;
      fetchesToday_ = 0;
    }
    return ++fetchesToday_;
  }

  void reset() {
    std::lock_guard lock(mutex_);
    last_ = TokenFileResult{};
    unstored_ = AuthToken{};
    known_ = AuthToken{};
    unreadable_.clear();
    rejected_.clear();
    fetchDay_ = 0;
    fetchesToday_ = 0;
  }

 private:
  // A coroutine waiting for the renewal in flight: woken on its own loop.
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex)
        : timer(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool woken = false;
  };

  // Takes in the result of the renewal that was in flight and wakes every waiter. Called with
  // the mutex held.
  Renewed finish(TokenFileResult result) {
    if (result.err.empty()) {
      known_ = result.token;
      // The store now holds the new token, or it could not be written and memory holds it.
      unstored_ = result.storeErr.empty() ? AuthToken{} : result.token;
      if (result.storeErr.empty() || result.token.AccessToken == rejected_) rejected_.clear();
    }
    last_ = result;
    inFlight_ = false;
    ++finished_;
    done_.notify_all();
    for (auto& waiter : waiters_) {
      boost::asio::post(waiter->timer.get_executor(), [waiter] {
        waiter->woken = true;
        waiter->timer.cancel();
      });
    }
    waiters_.clear();
    return {std::move(result), finished_};
  }

  void noteReadability(const std::string& unreadable) {
    if (unreadable == unreadable_) return;
    if (unreadable.empty()) {
      base::logLine("the token store can be read again");
    } else {
      base::logWarning("cannot read the token store ({}); {}", unreadable,
                       isAuthTokenExpired(known_) ? "no usable token in memory: renewing it"
                                                  : "keeping the token in memory until it expires");
    }
    unreadable_ = unreadable;
  }

  std::mutex mutex_;  // guards every field below
  std::condition_variable done_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  bool inFlight_ = false;
  std::uint64_t finished_ = 0;
  TokenFileResult last_;
  AuthToken unstored_;      // renewed but not stored; empty when the store holds the token
  std::string rejected_;    // the token the platform rejected last, until a renewal replaces it
  AuthToken known_;         // the token last read from the store or renewed
  std::string unreadable_;  // why the store could not be read at the last load; "" when it could
  int fetchDay_ = 0;        // local date (yyyymmdd) of the fetches counted
  std::uint64_t fetchesToday_ = 0;
};

TokenKeeper& keeper() {
  static TokenKeeper k;
  return k;
}

std::string tokenURL() {
  return settings().apiBase +
         "/cgi-bin/token?grant_type=client_credential&appid=" + settings().appid +
         "&secret=" + settings().appSecret;
}

// The stable-token request: never a forced refresh, which would invalidate the token that other
// holders of the account are using.
httpclient::OutboundRequest stableTokenRequest() {
  httpclient::OutboundRequest req;
  req.method = "POST";
  req.url = settings().apiBase + "/cgi-bin/stable_token";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = boost::json::serialize(boost::json::object{
      {"grant_type", "client_credential"},
      {"appid", settings().appid},
      {"secret", settings().appSecret},
      {"force_refresh", false},
  });
  return req;
}

// One line for a token request the platform refused (its reply is an error object).
void logRefusal(const PlatformError& e) {
  std::string line =
      fmt::format("access token refused by the platform: errcode {} {}", e.errcode, e.errmsg);
  if (e.errcode == kAddressNotAllowed) {
    line +=
        "; this server's public address is not on the account's IP allow-list: add it in the "
        "platform's administration pages (Development / Basic configuration / IP allow-list)";
  }
  base::logLine(line, base::Priority::error);
}

}  // namespace

std::string encodeAuthToken(const AuthToken& t) {
  std::string out = "{\"access_token\":";
  base::appendJsonString(out, t.AccessToken);
  out += ",\"expires_in\":" + std::to_string(t.ExpireIn) + ",\"created_at\":";
  base::appendJsonString(out, base::formatRFC3339Local(t.Time));
  out += "}";
  return out;
}

AuthToken decodeAuthToken(const boost::json::value& v, std::string& err) {
  AuthToken t;
  if (v.is_null()) return t;
  if (!v.is_object()) {
    err = "json: cannot unmarshal " + std::string(base::jsonKind(v)) +
          " into Go value of type AuthToken";
    return t;
  }
  base::JsonFields fields(v.get_object(), "AuthToken");
  fields.read("access_token", t.AccessToken);
  fields.read("expires_in", t.ExpireIn);
  if (const auto* created = fields.find("created_at"); created && !created->is_null()) {
    std::optional<base::SystemTime> parsed;
    if (created->is_string()) parsed = base::parseRFC3339(created->get_string());
    if (parsed) {
      t.Time = *parsed;
    } else {
      fields.setError("created_at", base::jsonKind(*created), "time.Time");
    }
  }
  err = fields.error();
  return t;
}

bool isAuthTokenExpired(const AuthToken& t) {
  // 128-bit arithmetic: created_at plus a lifetime of up to 292 years cannot overflow.
  __int128 lifetime =
      t.ExpireIn > kMaxLifetimeSeconds ? 0 : static_cast<__int128>(t.ExpireIn) * 1000000000;
  __int128 expiry = static_cast<__int128>(t.Time.time_since_epoch().count()) + lifetime;
  return static_cast<__int128>(base::now().time_since_epoch().count()) > expiry;
}

TokenFileResult readTokenFromFile(const std::string& path) {
  base::logf("read authtoke from {}\r\n", path);
  TokenFileResult result;
  std::string content;
  if (std::error_code ec = base::readFile(path, content)) {
    result.err = "open " + path + ": " + ec.message();
    result.missing = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
    return result;
  }
  std::string ignored;  // undecodable content simply leaves the record empty
  if (auto v = base::parseJson(content, ignored)) {
    AuthToken t = decodeAuthToken(*v, ignored);
    if (v->is_object()) result.token = std::move(t);
  }
  return result;
}

std::error_code writeTokenToFile(std::string_view body, const std::string& path) {
  base::logf("writing authtoken to {}\r\n", path);
  return base::replaceFileAtomic(path, body, 0600);
}

namespace {

// Logs the renewal and builds its request. Neither the URL nor the body may be logged: both can
// carry the secret. The failure's reason is logged by the renewal itself.
httpclient::OutboundRequest renewalRequest(const std::string& host) {
  base::logf("renew access token from Internet {} (fetch {} since midnight)", host,
             keeper().countFetch());
  httpclient::OutboundRequest req;
  if (settings().tokenSource == "stable") {
    req = stableTokenRequest();
  } else {
    req.url = tokenURL();
  }
  req.logFailure = false;  // the default 20-second time-out
  return req;
}

// The renewed token from the platform's reply (logged as renewAuthToken says), stamped with the
// current time; not yet stored.
TokenFileResult renewedFrom(const std::string& host, const httpclient::OutboundReply& reply) {
  TokenFileResult result;
  if (!reply.gotHead) {
    base::logLine("http access " + host + " failed", base::Priority::error);
    base::logLine(reply.err, base::Priority::error);
    result.err = reply.err;
    metrics::countTokenFetch(false);
    return result;
  }
  std::string err;
  auto v = base::parseFirstJson(reply.body, err);
  // A body still arriving at the time-out is cut short and fails to decode here.
  AuthToken t;
  if (v) t = decodeAuthToken(*v, err);
  if (!err.empty()) {
    result.err = err;
    metrics::countTokenFetch(false);
    return result;
  }
  if (PlatformError refused = platformErrorOf(reply.body); refused.errcode != 0) {
    logRefusal(refused);
  }
  t.Time = base::now();
  metrics::countTokenFetch(!t.AccessToken.empty(),
                           std::chrono::duration<double>(t.Time.time_since_epoch()).count() +
                               static_cast<double>(t.ExpireIn));
  result.token = std::move(t);
  return result;
}

// Logs why a renewed token could not be stored ("" when it was).
void logStoreFailure(const std::string& storeErr) {
  if (!storeErr.empty()) {
    base::logWarning("cannot store the access token in {}; it is kept in memory until it expires",
                     storeErr);
  }
}

// Stores a renewed token; a failure is logged and kept in the result.
TokenFileResult storeRenewed(TokenFileResult result) {
  result.storeErr = tokenStore().save(result.token);
  logStoreFailure(result.storeErr);
  return result;
}

}  // namespace

TokenFileResult renewAuthToken() {
  const std::string host = httpclient::hostOf(settings().apiBase);
  TokenFileResult result = renewedFrom(host, httpclient::sendRequest(renewalRequest(host)));
  if (!result.err.empty()) return result;
  return storeRenewed(std::move(result));
}

boost::asio::awaitable<TokenFileResult> renewAuthTokenAsync() {
  const std::string host = httpclient::hostOf(settings().apiBase);
  httpclient::OutboundRequest req = renewalRequest(host);
  httpclient::OutboundReply reply = co_await httpclient::sendRequestAsync(std::move(req));
  TokenFileResult result = renewedFrom(host, reply);
  if (!result.err.empty()) co_return result;
  if (base::EventLoops::current() < 0) co_return storeRenewed(std::move(result));
  // The store's file writes go to the blocking pool, its Redis commands through the loop's own.
  result.storeErr = co_await tokenStore().saveAsync(result.token);
  logStoreFailure(result.storeErr);
  co_return result;
}

TokenLookup lookupAccessToken() {
  TokenKeeper& k = keeper();
  TokenLookup lookup;
  lookup.generation = k.finished();
  std::optional<AuthToken> t = k.usable(tokenStore().load());
  if (!t) return lookup;
  lookup.token = TokenResult{t->AccessToken, "", lookup.generation};
  return lookup;
}

namespace {

TokenResult reportRenewal(TokenKeeper::Renewed renewed) {
  if (!renewed.result.err.empty()) {
    base::logLine("Cannot renew AccessToken from Wechat Server:", base::Priority::error);
    base::logLine(renewed.result.err, base::Priority::error);
    return {"", renewed.result.err, renewed.generation};
  }
  return {renewed.result.token.AccessToken, "", renewed.generation};
}

}  // namespace

TokenResult renewAccessToken(std::uint64_t seenBeforeRead) {
  return reportRenewal(keeper().renew(seenBeforeRead));
}

TokenResult getAccessToken() {
  TokenLookup lookup = lookupAccessToken();
  if (lookup.token) return std::move(*lookup.token);
  return renewAccessToken(lookup.generation);
}

boost::asio::awaitable<TokenResult> renewAccessTokenAsync(std::uint64_t seenBeforeRead) {
  TokenKeeper::Renewed renewed = co_await keeper().renewAsync(seenBeforeRead);
  co_return reportRenewal(std::move(renewed));
}

boost::asio::awaitable<TokenResult> getAccessTokenAsync() {
  // A thread that may block gets it directly.
  if (base::EventLoops::current() < 0) co_return getAccessToken();
  if (tokenStoreBlocks()) {
    // The shared store (Redis) blocks: the lookup and any renewal go to the blocking pool.
    auto get = [] { return getAccessToken(); };
    co_return co_await base::runBlocking(base::blockingPool(), std::move(get));
  }
  // As lookupAccessToken, with the store read from the loop.
  TokenKeeper& k = keeper();
  const std::uint64_t generation = k.finished();
  StoredToken loaded = co_await tokenStore().loadAsync();
  std::optional<AuthToken> t = k.usable(std::move(loaded));
  if (t) co_return TokenResult{t->AccessToken, "", generation};
  co_return co_await renewAccessTokenAsync(generation);
}

bool tokenStoreBlocks() {
  const store::AsyncRedis* onLoops = store::sharedAsyncRedis();
  return store::sharedRedis() && !(onLoops && onLoops->servesThisThread());
}

void expireAccessToken(const TokenResult& used) { keeper().expire(used); }

bool recoverRejectedToken(std::string_view call, std::string_view reply, const TokenResult& used) {
  PlatformError e = platformErrorOf(reply);
  if (!rejectsToken(e.errcode)) return false;
  base::logWarning(
      "access token rejected on {}: errcode {}, rid {}; renewing it and trying once more", call,
      e.errcode, e.rid.empty() ? "none" : e.rid);
  expireAccessToken(used);
  return true;
}

void resetAccessTokenStateForTest() { keeper().reset(); }

}  // namespace platform
