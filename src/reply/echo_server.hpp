#pragma once
// Automatic replies: what the account answers to each kind of message and to each event, as a
// complete passive reply (an encrypted, signed envelope for text; plain XML for image, voice and
// video), plus the customer-service texts some kinds push to the user before the reply.
//
// The decisions are made here; the outside calls they lead to (customer-service sends, the map
// download and upload) go through an injected Effects record, the platform's by default. Runs
// as a coroutine on the worker of the user whose message it is; each call is awaited, so it
// delays the reply by its duration but holds no thread. Keeps no state, so workers of different
// users run it at once.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <utility>

#include "message/account.hpp"
#include "message/in_msg.hpp"
#include "platform/kf.hpp"
#include "session/chat_state.hpp"

namespace reply {

// What the replies need of the account and the deployment: read once at start-up, handed in.
struct Settings {
  message::Account account;                                   // builds and signs the replies
  std::string staticMapBase = "https://maps.googleapis.com";  // origin of the static map images
  std::string mapPageBase = "http://maps.google.com";         // origin of the map web pages
  std::string cannedVideoMediaID;                             // the canned video reply's media
};

// Texts of the replies.
inline constexpr const char* kTextHint = "\n\n关键词 [转接] 将后续信息都转接到 客服";
inline constexpr const char* kHandOverKeyword = "转接";
inline constexpr const char* kVoicePrefix = "翻译结果:";
inline constexpr const char* kCannedVideoTitle = "航拍春日青岚园";

// Every call that message handling makes outside the process, in one record so that tests can
// record them and the conversation layer reaches the outside one way only. Every member must be
// set; each is called on the worker, and its coroutine ends when the call is over. The texts
// passed must live until then.
struct Effects {
  // Pushes `text` to the user `openID` as a customer-service text; the outcome is not reported.
  std::function<boost::asio::awaitable<void>(const std::string& openID, const std::string& text)>
      sendText;
  // Turns a point into an uploaded static map image: its media id, or "" when that failed.
  std::function<boost::asio::awaitable<std::string>(double lat, double lng)> mapMediaID;
  // Sends a customer-service message of any kind (the owner's reply rules); a failure is logged,
  // not reported. Only the reply rules call it.
  std::function<boost::asio::awaitable<void>(const platform::KfMessage& message)> sendMessage =
      nullptr;
};

// The production record: platform::kfSendTxtAsync, location2MediaID and
// platform::kfSendMessageAsync. For coroutines on the event loops; safe from any of them.
// `settings` must outlive the record.
Effects platformEffects(const Settings& settings);

// The reply to a message of a user outside any procedure. The state's OpenID is `openID` and its
// `response` the passive reply (possibly empty). `processed` is false when the message is to be
// passed on to a person (the hand-over keyword) or its reply could not be built (no OpenID).
// The arguments must live until the coroutine ends; without `effects`, the platform's.
using Answer = std::pair<session::ChatState, bool>;
boost::asio::awaitable<Answer> echoCommand(const std::string& openID,
                                           const message::InWechatMsg& in, const Settings& settings,
                                           const Effects& effects);
boost::asio::awaitable<Answer> echoCommand(const std::string& openID,
                                           const message::InWechatMsg& in,
                                           const Settings& settings);

// The reply to an event message; `processed` is always true.
boost::asio::awaitable<Answer> echoEvents(const std::string& openID, const message::InWechatMsg& in,
                                          const Settings& settings, const Effects& effects);
boost::asio::awaitable<Answer> echoEvents(const std::string& openID, const message::InWechatMsg& in,
                                          const Settings& settings);

// Downloads the static map of the point, uploads it to the platform and returns its media id,
// or the empty text when the download or the upload failed. The temporary file is removed. Both
// calls run on the caller's loop; `settings` must outlive the coroutine.
boost::asio::awaitable<std::string> location2MediaID(double lat, double lng,
                                                     const Settings& settings);

// The address of the map web page of the point (logged on a line of its own).
std::string location2URL(double lat, double lng, const Settings& settings);

// The static map image address of the point.
std::string staticMapURL(double lat, double lng, const Settings& settings);

}  // namespace reply
