// Where the access token is kept between requests for it, so that later requests, and other
// processes of the same account, find it: the token file (APIConfig.AuthTokenSaveTo), or, with
// the Redis deployment setting, Redis shared by every instance of the account (the file then
// stays as the fallback while Redis is unreachable).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "platform/access_token.hpp"

namespace platform {

// What a load found: the stored record, the empty record (which has expired) when nothing usable
// is stored, or the reason the store exists but could not be read (descriptors used up, no
// permission), which is not the same as no token.
struct StoredToken {
  AuthToken token;
  std::string unreadable;  // "" when read, or when there is nothing to read
};

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual StoredToken load() = 0;
  // Stores `t` in place of the stored record. Returns why it could not be stored, "" when it was.
  virtual std::string save(const AuthToken& t) = 0;
  // Runs `fetch` (which stores what it gets) for a renewal, unless another holder of a shared
  // store renews at the same time: then waits for the token that one stores and returns it
  // (when `usable` accepts it) instead of fetching. Never two fetches for one expiry while the
  // shared store is reachable. This process's own renewals are merged before this is called.
  virtual TokenFileResult renewAlone(const std::function<bool(const AuthToken&)>& usable,
                                     const std::function<TokenFileResult()>& fetch) {
    (void)usable;
    return fetch();
  }

  // The same three for a coroutine on an event loop: no thread waits on the network. A store
  // whose blocking calls are all it has runs them on the blocking pool.
  virtual boost::asio::awaitable<StoredToken> loadAsync();
  virtual boost::asio::awaitable<std::string> saveAsync(AuthToken t);
  using AsyncFetch = std::function<boost::asio::awaitable<TokenFileResult>()>;
  virtual boost::asio::awaitable<TokenFileResult> renewAloneAsync(
      std::function<bool(const AuthToken&)> usable, AsyncFetch fetch) {
    (void)usable;
    co_return co_await fetch();
  }
};

// The token file at APIConfig.AuthTokenSaveTo, in the format of encodeAuthToken: read afresh at
// every load (readTokenFromFile), replaced atomically at every save (writeTokenToFile). Keeps
// no state; safe from any thread. From a loop the file is read on the loop and written on the
// blocking pool.
class FileTokenStore final : public TokenStore {
 public:
  StoredToken load() override;
  std::string save(const AuthToken& t) override;
  boost::asio::awaitable<StoredToken> loadAsync() override;
};

// The token in Redis (store::sharedRedis()) under KeyPrefix + "access_token", the same JSON as
// the file, expiring with the token. Every save also replaces the file, the fallback while Redis
// is unreachable (a load then reads the file). A renewal holds the lock KeyPrefix +
// "access_token:lock" (SET NX PX with a random value, released by compare-and-delete) so that of
// several instances one fetches and the others wait for the value it stores. The blocking calls
// wait on Redis (store::sharedRedis()): from threads that may block only. The asynchronous ones
// send the same commands through the loop's own connection (store::sharedAsyncRedis()), the
// fallback file being read on the loop and written on the blocking pool; on a loop that client
// does not serve they send the commands through the blocking client on the blocking pool. Safe from
// any thread.
class RedisTokenStore final : public TokenStore {
 public:
  StoredToken load() override;
  std::string save(const AuthToken& t) override;
  TokenFileResult renewAlone(const std::function<bool(const AuthToken&)>& usable,
                             const std::function<TokenFileResult()>& fetch) override;
  boost::asio::awaitable<StoredToken> loadAsync() override;
  boost::asio::awaitable<std::string> saveAsync(AuthToken t) override;
  boost::asio::awaitable<TokenFileResult> renewAloneAsync(
      std::function<bool(const AuthToken&)> usable, AsyncFetch fetch) override;

 private:
  FileTokenStore file_;
};

// The store of this process: the Redis one when the Redis setting is present, else the file.
// Safe from any thread.
TokenStore& tokenStore();

}  // namespace platform
