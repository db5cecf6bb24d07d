/*
 * Maps a message to a metrics label by looking its type, and for events its event name, up in two
 * fixed tables. Both functions read the same tables, so a name added there is both answered and
 * listed.
 */
#include "intake/callback_kind.hpp"

#include <algorithm>
#include <array>
#include <variant>

namespace intake {

namespace {

// The size must match the names: a spare slot would hold an empty view, which an empty MsgType
// would match.
constexpr std::array<std::string_view, 8> kTypes = {"text",       "image",    "voice", "video",
                                                    "shortvideo", "location", "link",  "event"};
// Matching is case-sensitive, so the event "LOCATION" and the message type "location" stay
// separate labels.
constexpr std::array<std::string_view, 16> kEvents = {"subscribe",
                                                      "unsubscribe",
                                                      "SCAN",
                                                      "LOCATION",
                                                      "CLICK",
                                                      "VIEW",
                                                      "scancode_push",
                                                      "scancode_waitmsg",
                                                      "pic_sysphoto",
                                                      "pic_photo_or_album",
                                                      "pic_weixin",
                                                      "location_select",
                                                      "kf_create_session",
                                                      "kf_close_session",
                                                      "kf_switch_session",
                                                      "TEMPLATESENDJOBFINISH"};

}  // namespace

std::vector<std::string_view> callbackKinds() {
  std::vector<std::string_view> kinds(kTypes.begin(), kTypes.end());
  kinds.insert(kinds.end(), kEvents.begin(), kEvents.end());
  return kinds;
}

std::string_view callbackKind(const message::InWechatMsg& v, bool decoded) {
  // An undecoded message may still carry a MsgType that no reader knows, so the header is not
  // consulted.
  if (!decoded) return "unknown";
  const std::string& type = v.header.MsgType;
  auto known = std::find(kTypes.begin(), kTypes.end(), type);
  if (known == kTypes.end()) return "unknown";
  // Returns the table's view, not one of `type`, because handOn keeps the label after moving the
  // message away.
  if (type != "event") return *known;
  if (const auto* e = std::get_if<message::EventMsg>(&v.body)) {
    auto event = std::find(kEvents.begin(), kEvents.end(), e->Event);
    if (event != kEvents.end()) return *event;
  }
  // Reached for an unlisted event name, or when the body does not hold an EventMsg.
  return "event";
}

}  // namespace intake
