// Customer-service messages and the agent list. kfSendTxtAsync pushes a text to a user at any
// moment (safe from any loop; it keeps no state). The process-wide agent cache kfUsers is filled
// once by start-up (kfRenewList) before requests are accepted and only read afterwards, so it takes
// no lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/access_token.hpp"
#include "platform/upload.hpp"

namespace platform {

struct TextContent {
  std::string Content;  // "content"
};
struct CustomService {
  std::string KfAccount;  // "kf_account": never filled, so always sent empty
};

// Body of a customer-service text message, encoded in this member order.
struct SendTxtMsg {
  std::string ToUser;             // "touser": OpenID of the receiver
  std::string MsgType;            // "msgtype": always "text"
  TextContent Text;               // "text"
  CustomService CustomerService;  // "customservice"
};
void appendJson(std::string& out, const SendTxtMsg& m, bool escapeHTML);

// One agent as the platform lists it.
struct KfInfo {
  std::string Acc;      // "kf_account"
  std::string Nick;     // "kf_nick"
  std::int64_t ID = 0;  // "kf_id" (a JSON number)
  std::string Avatar;   // "kf_headimgurl"
};

struct KfUserList {
  std::vector<KfInfo> KfList;  // "kf_list"
};
// Decodes a list reply under the system's reading rules; returns the first decoding error.
std::string decodeKfUserList(std::string_view text, KfUserList& out);

struct UrlResult {
  std::string url;    // carries the token: never log it
  std::string err;    // no token could be had; url is then empty
  TokenResult token;  // the token in url, to report its rejection (recoverRejectedToken)
};

// The agent cache.
struct KfCache {
  std::optional<std::map<std::string, std::string>> Name2Acc;  // nickname -> account
  std::optional<std::map<std::int64_t, std::string>> ID2Acc;   // number -> account
  KfUserList Users;                                            // the list as last decoded
  std::int32_t UpdateAt = 0;  // Unix seconds of the last successful renewal, 0 before it
  std::int32_t Expire = 0;    // UpdateAt + 1200, 0 before the first successful renewal

  // GETs the agent list; the reply body unread. No token: logs one line and sends nothing. A
  // reply rejecting the token is recovered from once (recoverRejectedToken).
  TextResult kfGetListJSON();
  // Fetches and decodes the list into Users; returns the decoding (or fetch) error.
  std::string getKFUsers();
  // Fills the maps and times from a fresh list. Once a renewal has succeeded it returns at once
  // (nothing logged or fetched), so the list is fetched at most once per process. Logs
  // "Renew Kf Info List" before fetching; a failure leaves the cache as it was.
  void kfRenewList();
};

extern KfCache kfUsers;

// PlatformAPIBase + "/cgi-bin/message/custom/send?access_token=<token>".
UrlResult getKfSendURL();
// PlatformAPIBase + "/cgi-bin/customservice/getkflist?access_token=<token>".
UrlResult getKFlistURL();

// Sends `txt` to `user` as a customer-service text, from a coroutine on an event loop: the send
// holds no thread while it waits (httpclient::sendRequestAsync). The encoded body is logged; the
// platform's reply is logged by httpRawAsync. The caller learns nothing of the outcome; without a
// token one line is logged and nothing is sent. A reply rejecting the token is recovered from
// once: the same body is posted again with a renewed token (recoverRejectedToken). The token is
// read from the token file on the loop; a renewal, or a token store that blocks (Redis), runs on
// the blocking pool. On any other thread the token is got directly.
boost::asio::awaitable<void> kfSendTxtAsync(std::string user, std::string txt);

// getKfSendURL for a coroutine, got as kfSendTxtAsync gets it.
boost::asio::awaitable<UrlResult> getKfSendURLAsync();

}  // namespace platform

namespace platform {

// One article of a customer-service news message.
struct KfArticle {
  std::string title;
  std::string description;
  std::string url;     // where a tap leads
  std::string picurl;  // the picture shown
};

// A customer-service message whose outcome the caller needs: a text, an image, voice or video
// by media id (a video also carries its title and description), a music message (its thumbnail
// media id in `content`) or a news message.
struct KfMessage {
  std::string user;                 // OpenID of the receiver
  std::string kind;                 // "text", "image", "voice", "video", "music" or "news"
  std::string content;              // the text, or the media id
  std::string title;                // video and music
  std::string description;          // video and music
  std::string musicURL;             // music only
  std::string hqMusicURL;           // music only
  std::vector<KfArticle> articles;  // news only (the platform takes one)
};

struct KfSendOutcome {
  std::string err;           // no token, transport failure or an unreadable answer; else empty
  std::int64_t errcode = 0;  // the platform's errcode (0: delivered)
  std::string errmsg;
};

// Sends `m` and reads the platform's answer, from a coroutine as kfSendTxtAsync. The encoded
// body is logged; the platform refuses sends outside its window after the follower's message
// (45015) or past its count (45047).
boost::asio::awaitable<KfSendOutcome> kfSendMessageAsync(KfMessage m);

}  // namespace platform
