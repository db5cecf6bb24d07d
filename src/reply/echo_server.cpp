/*
 * Chooses the automatic answer to a received message by its variant type, or by event name for
 * events. An answer has up to two parts: the passive reply, returned in the chat state, and
 * customer-service texts, awaited through Effects before the function returns. Locations also go
 * through Effects to become an uploaded map picture. The overloads without Effects build the
 * platform's record and keep it in their own frame while the real work runs.
 */
#include "reply/echo_server.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <type_traits>

#include "base/log.hpp"
#include "message/out_msg.hpp"
#include "platform/download.hpp"
#include "platform/kf.hpp"
#include "platform/media.hpp"

namespace reply {
namespace {

// The text reply for `openID`, or the empty text when it cannot be built.
std::string textReply(const std::string& openID, const std::string& text,
                      const Settings& settings) {
  // A build error is reduced to an empty reply; the caller is not told the reason.
  auto [xml, error] = message::buildTextMsg(openID, text, settings.account);
  return error.empty() ? xml : std::string();
}

// Plain decimal with six digits after the point, as C's "%f".
std::string fixed6(double v) { return fmt::format("{:.6f}", v); }

}  // namespace

// The point is used twice, as the centre and as the red marker, so the marker sits in the middle.
// For 31.5 and 121.25 both read "31.500000,121.250000"; the fixed six digits also keep small
// values out of exponent notation.
std::string staticMapURL(double lat, double lng, const Settings& settings) {
  return settings.staticMapBase + "/maps/api/staticmap?center=" + fixed6(lat) + "," + fixed6(lng) +
         "&markers=color:red|label:S|" + fixed6(lat) + "," + fixed6(lng) +
         "&zoom=17&size=1280x2014";
}

std::string location2URL(double lat, double lng, const Settings& settings) {
  std::string url =
      settings.mapPageBase + "/maps?z=12&t=m&q=loc:" + fixed6(lat) + "+" + fixed6(lng);
  base::logLine(url);
  return url;
}

// `settings` outlives the coroutine (see platformEffects).
boost::asio::awaitable<std::string> location2MediaID(double lat, double lng,
                                                     const Settings& settings) {
  platform::DownloadResult map =
      co_await platform::saveURLAsync(staticMapURL(lat, lng, settings), "map");
  // The download's own error is not examined; the upload is tried with whatever path came back,
  // and its result decides the media id.
  std::string mediaID = co_await platform::uploadImageAsync(map.tmpFile);
  // Removal has to wait until the awaited upload has finished with the file. An empty path means
  // there is nothing to remove.
  if (!map.tmpFile.empty()) ::unlink(map.tmpFile.c_str());
  co_return mediaID;
}

// The map entry captures `settings` by reference, so calling it after the settings are gone would
// read freed memory. The other two entries capture nothing.
Effects platformEffects(const Settings& settings) {
  return Effects{
      [](const std::string& openID, const std::string& text) {
        return platform::kfSendTxtAsync(openID, text);
      },
      [&settings](double lat, double lng) { return location2MediaID(lat, lng, settings); },
      [](const platform::KfMessage& m) -> boost::asio::awaitable<void> {
        // Copied before the send so that the log lines below do not depend on `m` after the
        // suspension.
        const std::string user = m.user, kind = m.kind;
        // Named, not a temporary inside co_await (g++ 12 destroys such temporaries twice).
        boost::asio::awaitable<platform::KfSendOutcome> send = platform::kfSendMessageAsync(m);
        platform::KfSendOutcome outcome = co_await std::move(send);
        // Two distinct failures: `err` tells that the message was not sent, while a non-zero
        // errcode is the platform's refusal of one that was. Both end in the log, since the
        // awaitable returns nothing.
        if (!outcome.err.empty()) {
          base::logLine("customer-service " + kind + " to " + user + " not sent: " + outcome.err,
                        base::Priority::error);
        } else if (outcome.errcode != 0) {
          base::logError("customer-service {} to {} refused by the platform: errcode {} {}\n", kind,
                         user, outcome.errcode, outcome.errmsg);
        }
      }};
}

// `in` must hold an EventMsg, otherwise std::get throws; echoCommand checks this before calling.
// Some events fill the passive reply, while others push customer-service texts and leave it empty.
boost::asio::awaitable<Answer> echoEvents(const std::string& openID, const message::InWechatMsg& in,
                                          const Settings& settings, const Effects& effects) {
  const auto& e = std::get<message::EventMsg>(in.body);
  base::logLine("Event = " + e.Event);
  session::ChatState state;
  state.OpenID = openID;
  const std::string& name = e.Event;
  if (name == "subscribe" || name == "unsubscribe" || name == "SCAN" || name == "CLICK" ||
      name == "VIEW") {
    // These five events echo their key back to the user as a text.
    state.response = textReply(openID, e.EventKey, settings);
  } else if (name == "LOCATION") {
    // A failed map gives an empty media id, which is still passed to the picture builder.
    std::string mediaID = co_await effects.mapMediaID(e.Latitude, e.Longitude);
    state.response = message::buildPicMsg(openID, mediaID, settings.account);
  } else if (name == "kf_create_session") {
    co_await effects.sendText(openID, e.KfAccount);
  } else if (name == "kf_close_session") {
    // Kept in a named variable because sendText takes references that must stay valid until its
    // coroutine ends.
    const std::string text = e.KfAccount + "\n close type =" + e.CloseType;
    co_await effects.sendText(openID, text);
  } else if (name == "scancode_waitmsg") {
    base::logLine(e.ScanCodeInfo.ScanResult);
    base::logLine(e.ScanCodeInfo.ScanType);
    const std::string text =
        "ScanResult =" + e.ScanCodeInfo.ScanResult + ", ScanType=" + e.ScanCodeInfo.ScanType;
    co_await effects.sendText(openID, text);
  } else if (name == "pic_photo_or_album") {
    base::logLine(std::to_string(e.SendPicsInfo.Count));
    // One text per picture, each awaited before the next so that they are sent in list order, then
    // the count. Two pictures therefore cause three sends, all finished before the event is
    // answered.
    for (const auto& item : e.SendPicsInfo.PicList.Item) {
      base::logLine(item.PicMd5Sum);
      co_await effects.sendText(openID, item.PicMd5Sum);
    }
    const std::string count = fmt::format("Count = {} ", e.SendPicsInfo.Count);
    co_await effects.sendText(openID, count);
  } else {
    state.response = textReply(openID, " unknown event:" + name, settings);
  }
  // Reported as processed even when the reply is empty, so an event is not passed on to a person.
  co_return Answer{std::move(state), true};
}

boost::asio::awaitable<Answer> echoEvents(const std::string& openID, const message::InWechatMsg& in,
                                          const Settings& settings) {
  const Effects effects = platformEffects(settings);
  // Awaited here rather than returned directly: the inner coroutine holds a reference to
  // `effects`, which lives in this frame and would be gone if this function returned first.
  co_return co_await echoEvents(openID, in, settings, effects);
}

boost::asio::awaitable<Answer> echoCommand(const std::string& openID,
                                           const message::InWechatMsg& in, const Settings& settings,
                                           const Effects& effects) {
  base::logLine("echoCommand :" + in.header.MsgType);
  // Events leave here, so the OpenID check at the end does not apply to them.
  if (std::holds_alternative<message::EventMsg>(in.body)) {
    co_return co_await echoEvents(openID, in, settings, effects);
  }

  session::ChatState state;
  state.OpenID = openID;
  bool processed = true;
  if (const auto* text = std::get_if<message::TextMsg>(&in.body)) {
    state.response = textReply(openID, text->Content + kTextHint, settings);
    // Only an exact match hands over: the keyword with a trailing space counts as processed. The
    // user gets the echo with the hint in both cases.
    processed = text->Content != kHandOverKeyword;
  } else if (const auto* pic = std::get_if<message::PicMsg>(&in.body)) {
    state.response = message::buildPicMsg(openID, pic->MediaId, settings.account);
  } else if (const auto* voice = std::get_if<message::VoiceMsg>(&in.body)) {
    // Built first but delivered last: the reply leaves only with co_return, after the recognised
    // text has been pushed.
    state.response = message::buildVoiceMsg(openID, voice->MediaId, settings.account);
    const std::string recognised = kVoicePrefix + voice->Recognition;
    co_await effects.sendText(openID, recognised);
  } else if (const auto* video = std::get_if<message::VideoMsg>(&in.body)) {
    // The user gets the configured video back, not their own; the received media id travels only
    // as the argument after the title.
    state.response = message::buildVideoMsg(openID, settings.cannedVideoMediaID, kCannedVideoTitle,
                                            video->MediaId, settings.account);
  } else if (const auto* shortVideo = std::get_if<message::ShortVideoMsg>(&in.body)) {
    state.response = message::buildVideoMsg(openID, settings.cannedVideoMediaID, kCannedVideoTitle,
                                            shortVideo->MediaId, settings.account);
  } else if (const auto* location = std::get_if<message::LocationMsg>(&in.body)) {
    // Location_X is passed as the latitude and Location_Y as the longitude. The map is fetched and
    // uploaded before the page link is pushed, so a slow map delays both.
    std::string mediaID = co_await effects.mapMediaID(location->Location_X, location->Location_Y);
    state.response = message::buildPicMsg(openID, mediaID, settings.account);
    const std::string page = location2URL(location->Location_X, location->Location_Y, settings);
    co_await effects.sendText(openID, page);
  } else if (const auto* link = std::get_if<message::LinkMsg>(&in.body)) {
    // Title and description are joined with no separator: "News" and "today" arrive as
    // "Newstoday". The link's address goes into the passive reply instead.
    const std::string text = link->Title + link->Description;
    co_await effects.sendText(openID, text);
    state.response = textReply(openID, link->Url, settings);
  } else {
    // Reached by any variant alternative not tested above, so a new message type gets this fixed
    // text until it has a branch of its own.
    state.response = textReply(openID, "text message", settings);
  }
  // A text reply can be built for every user but one without an OpenID.
  if (openID.empty()) {
    base::logLine("build response failed", base::Priority::error);
    // Overrides the branch's result for every non-event kind, though any sends or map calls of
    // that branch have already been made.
    processed = false;
  }
  co_return Answer{std::move(state), processed};
}

boost::asio::awaitable<Answer> echoCommand(const std::string& openID,
                                           const message::InWechatMsg& in,
                                           const Settings& settings) {
  const Effects effects = platformEffects(settings);
  // As in echoEvents, awaiting keeps the local `effects` alive for as long as the inner coroutine
  // refers to it.
  co_return co_await echoCommand(openID, in, settings, effects);
}

}  // namespace reply
