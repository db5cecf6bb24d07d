#include "reply/echo_server.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <type_traits>

#include "base/log.hpp"
#include "config/config.hpp"
#include "message/out_msg.hpp"
#include "platform/download.hpp"
#include "platform/kf.hpp"
#include "platform/media.hpp"

namespace reply {
namespace {

// The text reply for `openID`, or the empty text when it cannot be built.
std::string textReply(const std::string& openID, const std::string& text) {
  auto [xml, error] = message::BuildTextMsg(openID, text);
  return error.empty() ? xml : std::string();
}

// Plain decimal with six digits after the point, as C's "%f".
std::string fixed6(double v) { return fmt::format("{:.6f}", v); }

}  // namespace

std::string staticMapURL(double lat, double lng) {
  return config::Deploy.StaticMapBase + "/maps/api/staticmap?center=" + fixed6(lat) + "," +
         fixed6(lng) + "&markers=color:red|label:S|" + fixed6(lat) + "," + fixed6(lng) +
         "&zoom=17&size=1280x2014";
}

std::string location2URL(double lat, double lng) {
  std::string url =
      config::Deploy.MapPageBase + "/maps?z=12&t=m&q=loc:" + fixed6(lat) + "+" + fixed6(lng);
  base::logLine(url);
  return url;
}

std::string location2MediaID(double lat, double lng) {
  platform::DownloadResult map = platform::saveURL(staticMapURL(lat, lng));
  std::string mediaID = platform::uploadImage(map.tmpFile);
  if (!map.tmpFile.empty()) ::unlink(map.tmpFile.c_str());
  return mediaID;
}

const Effects& platformEffects() {
  static const Effects effects{platform::kfSendTxt, location2MediaID};
  return effects;
}

std::pair<session::chatState, bool> echoEvents(const std::string& openID,
                                               const message::InWechatMsg& in,
                                               const Effects& effects) {
  const auto& e = std::get<message::EventMsg>(in.body);
  base::logLine("Event = " + e.Event);
  session::chatState state;
  state.OpenID = openID;
  const std::string& name = e.Event;
  if (name == "subscribe" || name == "unsubscribe" || name == "SCAN" || name == "CLICK" ||
      name == "VIEW") {
    state.response = textReply(openID, e.EventKey);
  } else if (name == "LOCATION") {
    state.response = message::buildPicMsg(openID, effects.mapMediaID(e.Latitude, e.Longitude));
  } else if (name == "kf_create_session") {
    effects.sendText(openID, e.KfAccount);
  } else if (name == "kf_close_session") {
    effects.sendText(openID, e.KfAccount + "\n close type =" + e.CloseType);
  } else if (name == "scancode_waitmsg") {
    base::logLine(e.ScanCodeInfo.ScanResult);
    base::logLine(e.ScanCodeInfo.ScanType);
    effects.sendText(openID, "ScanResult =" + e.ScanCodeInfo.ScanResult +
                                 ", ScanType=" + e.ScanCodeInfo.ScanType);
  } else if (name == "pic_photo_or_album") {
    base::logLine(std::to_string(e.SendPicsInfo.Count));
    for (const auto& item : e.SendPicsInfo.PicList.Item) {
      base::logLine(item.PicMd5Sum);
      effects.sendText(openID, item.PicMd5Sum);
    }
    effects.sendText(openID, fmt::format("Count = {} ", e.SendPicsInfo.Count));
  } else {
    state.response = textReply(openID, " unknown event:" + name);
  }
  return {std::move(state), true};
}

std::pair<session::chatState, bool> echoEvents(const std::string& openID,
                                               const message::InWechatMsg& in) {
  return echoEvents(openID, in, platformEffects());
}

std::pair<session::chatState, bool> echoCommand(const std::string& openID,
                                                const message::InWechatMsg& in,
                                                const Effects& effects) {
  base::logLine("echoCommand :" + in.header.MsgType);
  if (std::holds_alternative<message::EventMsg>(in.body)) return echoEvents(openID, in, effects);

  session::chatState state;
  state.OpenID = openID;
  bool processed = true;
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, message::TextMsg>) {
          state.response = textReply(openID, body.Content + kTextHint);
          processed = body.Content != kHandOverKeyword;
        } else if constexpr (std::is_same_v<T, message::PicMsg>) {
          state.response = message::buildPicMsg(openID, body.MediaId);
        } else if constexpr (std::is_same_v<T, message::VoiceMsg>) {
          state.response = message::buildVoiceMsg(openID, body.MediaId);
          effects.sendText(openID, kVoicePrefix + body.Recognition);
        } else if constexpr (std::is_same_v<T, message::VideoMsg> ||
                             std::is_same_v<T, message::ShortVideoMsg>) {
          state.response = message::buildVideoMsg(openID, config::Deploy.CannedVideoMediaID,
                                                  kCannedVideoTitle, body.MediaId);
        } else if constexpr (std::is_same_v<T, message::LocationMsg>) {
          std::string mediaID = effects.mapMediaID(body.Location_X, body.Location_Y);
          state.response = message::buildPicMsg(openID, mediaID);
          effects.sendText(openID, location2URL(body.Location_X, body.Location_Y));
        } else if constexpr (std::is_same_v<T, message::LinkMsg>) {
          effects.sendText(openID, body.Title + body.Description);
          state.response = textReply(openID, body.Url);
        } else {
          state.response = textReply(openID, "text message");
        }
      },
      in.body);
  // A text reply can be built for every user but one without an OpenID.
  if (openID.empty()) {
    base::logLine("build response failed");
    processed = false;
  }
  return {std::move(state), processed};
}

std::pair<session::chatState, bool> echoCommand(const std::string& openID,
                                                const message::InWechatMsg& in) {
  return echoCommand(openID, in, platformEffects());
}

// Follows the branches of echoEvents and echoCommand above row by row; change them together.
bool mayCallOutside(const message::InWechatMsg& in) {
  return std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, message::EventMsg>) {
          const std::string& name = body.Event;  // a map image, or customer-service texts only
          return name == "LOCATION" || name == "kf_create_session" || name == "kf_close_session" ||
                 name == "scancode_waitmsg" || name == "pic_photo_or_album";
        } else {
          // Without an OpenID the message is not processed and so gets the hand-over text.
          if (in.header.FromUserName.empty()) return true;
          if constexpr (std::is_same_v<T, message::TextMsg>) {
            return body.Content == kHandOverKeyword;  // the hand-over text
          } else {
            return std::is_same_v<T, message::VoiceMsg> ||
                   std::is_same_v<T, message::LocationMsg> || std::is_same_v<T, message::LinkMsg>;
          }
        }
      },
      in.body);
}

}  // namespace reply
