#pragma once
// Handling of one message on its user's worker: inside a procedure the message gets the empty
// reply; outside one the automatic replies answer it, and a message they did not process is
// announced to the user as passed on to a person (a customer-service text, sent before the
// reply). Exactly one reply text goes to the message's reply queue; afterwards the procedure
// state found before the message is kept or cleared. Every outside call goes through the
// reply::Effects record given. Both run as coroutines on the user's
// worker; the procedure store's calls stay on the calling thread with the file store, and go to
// the blocking pool when the records live in Redis (session::sharedRecordsOn).
#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include "message/in_msg.hpp"
#include "reply/echo_server.hpp"
#include "reply/reply_rules.hpp"
#include "session/chat_session.hpp"
#include "session/chat_state.hpp"

namespace conversation {

// The customer-service text that tells a user the message went to the association's staff.
inline constexpr const char* kHandedOverText = "未识别的命令，已转接校友会理事会，稍后答复您";

// Logs "process command" and returns the automatic reply and whether it processed the message.
// The arguments must live until the coroutine ends.
boost::asio::awaitable<reply::Answer> serveCommand(const std::string& openID,
                                                   const message::InWechatMsg& in,
                                                   const reply::Settings& settings,
                                                   const reply::Effects& effects);

// Handles one inbound message on the user's worker: sets data.state to the reply, sends the
// reply text once the effects are over, then keeps or clears the procedure state found before
// the message. Outside a procedure the owner's `rules`, when given, answer before the built-in
// replies; the customer-service messages a rule lets follow its reply go out after the reply.
// The arguments must live until the coroutine ends.
boost::asio::awaitable<void> incomingMsg(session::OpenIDSessionData& data,
                                         const message::InWechatMsg& v,
                                         const reply::Settings& settings,
                                         const reply::Effects& effects,
                                         const reply::ReplyRules* rules = nullptr);

}  // namespace conversation
