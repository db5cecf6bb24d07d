// The platform access token: kept in the token store (token_store.hpp; the file at
// APIConfig.AuthTokenSaveTo), read afresh on every request for a token and renewed from the
// platform (Deploy.PlatformAPIBase, by Deploy.TokenSource) when the stored one has expired, has
// been rejected by the platform, or there is none.
//
// Safe to call from any thread. Renewals are merged: while one renewal is in flight, other
// callers wait for its result instead of asking the platform again (with the "token" source every
// renewal invalidates the token the others hold); with a shared store, instances also take turns
// through its renewal lock (TokenStore::renewAlone), so one fetch serves them all. A renewed token
// that cannot be stored is kept in memory and used until it expires, so a full disk costs no extra
// fetches; the next renewal tries the store again. A failure to obtain a token is returned as an
// error; the process goes on. The application secret and the token are never logged, nor any URL or
// body carrying them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/json.hpp"
#include "base/timefmt.hpp"

namespace platform {

// The token record: the token file's format and the platform's reply.
struct AuthToken {
  std::string AccessToken;    // "access_token": the token as issued
  std::int64_t ExpireIn = 0;  // "expires_in": lifetime in seconds, as issued
  base::SystemTime Time{};    // "created_at": when this server received it (set by the server)
};

// The token file's JSON: compact, keys access_token, expires_in, created_at in that order,
// created_at in RFC 3339 local time; no trailing line feed.
std::string encodeAuthToken(const AuthToken& t);
// Fills a record from a parsed JSON value under the system's reading rules; a field that does not
// decode keeps its default and the first such problem is returned in `err`. A value that is not
// an object fills nothing (null without error, anything else with one).
AuthToken decodeAuthToken(const boost::json::value& v, std::string& err);

struct TokenResult {
  std::string token;
  std::string err;  // empty on success
  // Which renewal the token was current after (for expireAccessToken; opaque to callers).
  std::uint64_t generation = 0;
};

// The current token, else a freshly fetched one. Logs as the functions below do; on failure
// also "Cannot renew AccessToken from Wechat Server:" and the error, and returns the error with
// an empty token. A platform error object (no token) is not a failure: an empty token with
// lifetime 0 is stored and returned, and the next call fetches again.
TokenResult getAccessToken();

// getAccessToken in its two steps, for a caller on an event loop that may read the token file but
// must not wait for a renewal: the lookup reads the store (and logs) exactly as getAccessToken
// does and returns the token when no renewal is needed; else the renewal, given the lookup's
// generation, does the rest (merged, logged and reported as in getAccessToken). The lookup
// blocks only as the store does (tokenStoreBlocks); the renewal may block for the whole fetch.
struct TokenLookup {
  std::optional<TokenResult> token;  // nullopt: a renewal is needed
  std::uint64_t generation = 0;      // renewals finished before the store was read
};
TokenLookup lookupAccessToken();
TokenResult renewAccessToken(std::uint64_t seenBeforeRead);

// getAccessToken for a coroutine on an event loop: the token file is read on the loop, Redis
// (with its setting) asked through the loop's own connection, and a renewal fetches on the loop
// too (merged with any renewal in flight, in this process's other loops and threads alike, which
// the caller then awaits without holding a thread); only the token file's write goes to the
// blocking pool. With a store that blocks (tokenStoreBlocks) the whole call runs on the blocking
// pool; on a thread that is no event loop it is getAccessToken.
boost::asio::awaitable<TokenResult> getAccessTokenAsync();
// renewAccessToken's counterpart of getAccessTokenAsync, for a store that does not block.
boost::asio::awaitable<TokenResult> renewAccessTokenAsync(std::uint64_t seenBeforeRead);

// True when reading the token store from the calling thread would block on the network: Redis,
// on a thread that is not one of the loops its asynchronous client serves.
bool tokenStoreBlocks();

// Compare-and-expire, for a platform call made with `used` that the platform answered with a
// token rejection (rejectsToken): when no renewal has finished since `used` was handed out, that
// token is treated as expired from now on, so the next getAccessToken renews (merged with any
// renewal in flight). When one has, nothing happens: the next getAccessToken returns its token.
void expireAccessToken(const TokenResult& used);

// For a platform call `call` made with `used` and answered with `reply`: when the reply rejects
// the token, logs one line with `call`, the errcode and the platform's rid (never the token),
// expires the token (expireAccessToken) and returns true; the caller then obtains a token again
// and repeats the call once. False (nothing logged) for every other reply.
bool recoverRejectedToken(std::string_view call, std::string_view reply, const TokenResult& used);

// True when the current time is strictly later than created_at + expires_in seconds, compared to
// the nanosecond. A lifetime above 9223372036 seconds counts as zero.
bool isAuthTokenExpired(const AuthToken& t);

struct TokenFileResult {
  AuthToken token;
  std::string err;  // error of reading the file or fetching; undecodable content is not an error
  bool missing = false;  // readTokenFromFile: there is no such file (err says so)
  // renewAuthToken: why the new token could not be stored, "" when it was.
  std::string storeErr;
};
// Logs "read authtoke from <path>\r\n" and reads the record (empty when the file is missing or
// not JSON; `err` when it cannot be read, with `missing` when it does not exist).
TokenFileResult readTokenFromFile(const std::string& path);

// Logs "writing authtoken to <path>\r\n" and replaces the file atomically (mode 0600). A failed
// write is returned (the caller reports it); the file is then left as it was.
std::error_code writeTokenToFile(std::string_view body, const std::string& path);

// Fetches a new token (20-second time-out) from the configured source: "token", a GET of
// /cgi-bin/token; "stable", a POST of /cgi-bin/stable_token without forced refresh. Stamps
// created_at with the current local time and stores it in tokenStore(). Logs "renew access token
// from Internet <host> (fetch <n> since midnight)", <n> counting this process's fetches since
// local midnight; when no reply arrives, "http access <host> failed" and the error; when the
// platform refuses, its errcode and message (with what to do for 40164); when the token cannot
// be stored, the reason. Not merged, and keeps nothing in memory: use getAccessToken.
TokenFileResult renewAuthToken();
// renewAuthToken as a coroutine: the fetch on the caller's loop, the file write on the blocking
// pool (directly when the caller is on no event loop).
boost::asio::awaitable<TokenFileResult> renewAuthTokenAsync();

// Tests only: forgets what this process holds beyond the store (an unstored token, the rejected
// token, the last renewal's result, the fetch count). Not while a renewal is in flight.
void resetAccessTokenStateForTest();

}  // namespace platform
