#pragma once
// The kind of a callback as a metrics label.
#include <string_view>
#include <vector>

#include "message/in_msg.hpp"

namespace intake {

// The message type, or for an event the event type when it is one of the platform's documented
// ones ("event" otherwise); "unknown" when the message did not decode. Never a value chosen
// freely by a sender, so the label stays bounded.
std::string_view callbackKind(const message::InWechatMsg& v, bool decoded);

// Every kind callbackKind can answer but "unknown".
std::vector<std::string_view> callbackKinds();

}  // namespace intake
