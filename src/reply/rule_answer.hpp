#pragma once
// The owner's reply rules put to work on a user's worker: the decision of reply_rules.hpp turned
// into the passive reply, the customer-service messages that go before it (sent here, through
// the Effects record) and those that follow it (returned, for the caller to send once the
// passive reply is on its way). Each answered message logs one line naming the rule and counts
// it in wechat_reply_rules_total{rule}. Keeps no state.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "message/in_msg.hpp"
#include "platform/kf.hpp"
#include "reply/echo_server.hpp"
#include "reply/reply_rules.hpp"

namespace reply {

struct RuleAnswer {
  Answer answer;                           // the passive reply; processed is true
  std::vector<platform::KfMessage> after;  // to send after the passive reply, in order
};

// The rules' answer to `in` from `openID`, or none when no rule takes it or the message has no
// sender (the built-in replies answer it then). The arguments must live until the coroutine ends.
boost::asio::awaitable<std::optional<RuleAnswer>> answerByRules(const ReplyRules& rules,
                                                                const std::string& openID,
                                                                const message::InWechatMsg& in,
                                                                const Settings& settings,
                                                                const Effects& effects);

// Sends the messages in order through effects.sendMessage; `messages` must live until it ends.
boost::asio::awaitable<void> sendFollowing(const std::vector<platform::KfMessage>& messages,
                                           const Effects& effects);

// The customer-service form of a reply message to `openID`.
platform::KfMessage kfMessageOf(const ReplyItem& item, const std::string& openID);

}  // namespace reply
