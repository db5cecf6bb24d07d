// The platform access token: cached in the file at APIConfig.AuthTokenSaveTo, read afresh on
// every request for a token and renewed from the platform (Deploy.PlatformAPIBase) when the
// stored one has expired or there is none.
//
// Safe to call from any thread. Renewals are merged: while one renewal is in flight, other
// callers wait for its result instead of asking the platform again (every renewal invalidates
// the token the others hold). A failure to obtain a token is returned as an error; the process
// goes on. The application secret, the token and the token request URL are never logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
};

// The stored token while it is valid, else a freshly fetched one. Logs as the functions below do;
// on failure also "Cannot renew AccessToken from Wechat Server:" and the error, and returns the
// error with an empty token. A platform error object (no token) is not a failure: an empty token
// with lifetime 0 is stored and returned, and the next call fetches again.
TokenResult GetAccessToken();

// True when the current time is strictly later than created_at + expires_in seconds, compared to
// the nanosecond. A lifetime above 9223372036 seconds counts as zero.
bool isAuthTokenExpired(const AuthToken& t);

struct TokenFileResult {
  AuthToken token;
  std::string err;  // error of reading the file; undecodable content is not an error
};
// Logs "read authtoke from <path>\r\n" and reads the record (empty when the file is missing or
// not JSON).
TokenFileResult readTokenFromFile(const std::string& path);

// Logs "writing authtoken to <path>\r\n" and replaces the file atomically (mode 0600). A failed
// write is not reported: the next request for a token simply reads the old file.
void writeTokenToFile(std::string_view body, const std::string& path);

// Fetches a new token (20-second time-out), stamps created_at with the current local time and
// stores it with writeTokenToFile. Logs "renew access token from Internet <host>"; when no reply
// arrives, "http access <host> failed" and the error. Not merged: use GetAccessToken.
TokenFileResult renewAuthToken();

// The token most recently handed out by GetAccessToken (guarded by a mutex). Nothing in the
// system needs it; token users always go through GetAccessToken.
AuthToken WechatAccessToken();

}  // namespace platform
