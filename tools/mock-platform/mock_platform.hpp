// mock-platform: a loopback stand-in for the outside services the server calls: the WeChat
// platform API, the static map image service, the map web page and the CRM's attachment
// download. It records every request and its answers can be switched per test over a control
// API. Plain HTTP, one thread per connection (a slow answer on one connection delays no other),
// keep-alive supported.
//
// Served endpoints:
//   GET  /cgi-bin/token                      {"access_token":"<new token>","expires_in":7200}
//   POST /cgi-bin/stable_token               JSON body {"grant_type":"client_credential","appid",
//                                            "secret","force_refresh":bool (optional)}: the
//                                            current stable token while it lasts, with its
//                                            remaining lifetime; a new one when there is none,
//                                            it has run out, or force_refresh is true. Kept apart
//                                            from the /cgi-bin/token tokens, as the platform
//                                            does. A bad body: the platform's error object
//   POST /cgi-bin/message/custom/send        {"errcode":0,"errmsg":"ok"}, or the platform's error
//                                            for a message it would refuse (see README.md)
//   GET  /cgi-bin/customservice/getkflist    {"kf_list":[...]} (the configured list)
//   GET  /cgi-bin/getcallbackip              {"ip_list":[...]} (the configured list)
//   POST /cgi-bin/media/upload               multipart with field "media":
//                                            {"type":"image","media_id":"...","created_at":N};
//                                            without that field {"errcode":41005,...}
//   GET  /maps/api/staticmap                 a small PNG, Content-Type image/png
//   GET  /maps                               a small HTML page
//   GET  <any path>?entryPoint=download&id=ID  the CRM download: HTTP Basic authentication with
//                                            --crm-user/--crm-pass, a small PDF for any id;
//                                            401 on missing or wrong credentials
//   GET  <any path>/api/v1/App/user          the CRM's user request, the same authentication:
//                                            {"user":{"userName":...}}, 401 otherwise
//   GET  /_mock/file?ct=T&body=B&status=N&pad=N&chunked=1
//                                            answers B (padded with spaces to N bytes) with
//                                            Content-Type T (none when ct is absent), status N
//                                            (200), chunked instead of Content-Length when asked
//   GET  /_mock/chain?n=N                    n>0: text/plain {"video_url":"http://<host>/_mock/
//                                            chain?n=N-1"}; n=0: video/mp4 bytes
//   GET  /_mock/redirect?to=URL              302 to URL
//
// Control API (not recorded):
//   GET  /_mock/requests   JSON array, in arrival order, of {"method","target","headers":{name:
//                          value} (names as sent, repeated fields joined by ", "),"body",
//                          "connection"}; a body that is not UTF-8 has its bad bytes replaced in
//                          "body" and is also given whole as "body_base64"; "connection" numbers
//                          the TCP connection (same number: the connection was reused)
//   GET  /_mock/kf_sent?touser=OPENID
//                          JSON array of the customer-service message bodies sent to that
//                          follower since the last reset, in arrival order
//   GET  /_mock/tokens     JSON array of the tokens issued since the last reset, oldest first
//   POST /_mock/reset      clears the record, the issued tokens and every behaviour
//   POST /_mock/behaviour  JSON object; the keys given replace the current settings:
//     "token": "ok" | "error" (answer {"errcode":40013,"errmsg":"invalid appid"}) |
//              "bad_secret" ({"errcode":40125,"errmsg":"invalid appsecret"}) |
//              "ip_refused" ({"errcode":40164,"errmsg":"invalid ip <caller> ipv6 ::ffff:<caller>,
//              not in whitelist rid: ..."}) |
//              "nonjson" (an HTML page) | "close" (close the connection without answer);
//              for both token endpoints
//     "expires_in": N                        lifetime given with each token (7200)
//     "check_token": true|false              reject platform calls whose access_token is neither
//                                            the last token of /cgi-bin/token nor the current
//                                            stable token with {"errcode":40001,"errmsg":"...
//                                            rid: <id>"}
//     "rejection_errcode": 40001|40014|42001 the errcode of that rejection (40001)
//     "kf_list": [ {kf_account, kf_nick, kf_id, kf_headimgurl}, ... ]
//     "callback_ips": [ "<address or network>", ... ]   the callback address list
//     "delay_ms": {"<path>" | "*": N}        wait N ms before answering that path (any path)
//     "close": ["<path>", ...]               close the connection without answer
//     "replies": {"<path>": {"status": N, "content_type": "...", "body": "..."}}
//                                            fixed answer for that path instead of the normal one
//   Paths are matched without their query.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mockplatform {

struct Options {
  std::string crmUser;
  std::string crmPass;
};

struct RecordedRequest {
  std::uint64_t connection = 0;  // number of the TCP connection it came on, from 1
  std::string peer;              // the caller's address
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct FixedReply {
  int status = 200;
  std::string contentType;
  std::string body;
};

struct Behaviour {
  std::string token = "ok";
  std::int64_t expiresIn = 7200;
  bool checkToken = false;
  std::int64_t rejectionErrcode = 40001;
  boost::json::array kfList;
  boost::json::array callbackIps;
  std::map<std::string, std::int64_t> delayMs;
  std::map<std::string, std::int64_t> delayMsForBody;  // body text -> delay, after delayMs
  std::set<std::string> close;
  std::map<std::string, FixedReply> replies;
};

Behaviour defaultBehaviour();

// What one request is answered with; `closeWithoutAnswer` drops the connection instead.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  bool closeWithoutAnswer = false;
  std::chrono::milliseconds delay{0};
};

// The mock's state and its request handling, independent of the sockets. Thread-safe.
class MockPlatform {
 public:
  explicit MockPlatform(Options options);
  Answer handle(const RecordedRequest& req);

 private:
  Answer control(const RecordedRequest& req, const std::string& path);
  Answer platform(const RecordedRequest& req, const std::string& path,
                  const std::map<std::string, std::string>& query, const Behaviour& b);
  std::string issueToken();
  Answer stableToken(const RecordedRequest& req);
  std::string newTokenLocked();
  bool tokenAccepted(const std::map<std::string, std::string>& query);
  std::string applyBehaviour(const boost::json::object& o);

  const Options options_;
  std::mutex mutex_;  // guards every field below
  Behaviour behaviour_;
  std::vector<RecordedRequest> record_;
  std::vector<std::string> tokens_;  // every token issued, both endpoints, oldest first
  std::string lastToken_;            // the last token of /cgi-bin/token
  std::string stable_;               // the current stable token, "" when none
  std::chrono::steady_clock::time_point stableIssued_;
  std::int64_t stableLifetime_ = 0;  // seconds
  std::uint64_t issued_ = 0;
  std::uint64_t uploads_ = 0;
};

}  // namespace mockplatform
