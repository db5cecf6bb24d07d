#include "conversation/serve_command.hpp"

#include <fmt/format.h>

#include "base/go_format.hpp"
#include "base/log.hpp"
#include "reply/echo_server.hpp"
#include "reply/rule_answer.hpp"
#include "session/chat_session.hpp"
#include "session/procedure.hpp"
#include "session/shared_records.hpp"

namespace conversation {
using session::ChatState;
using session::OpenIDSessionData;
namespace {

std::string describe(const ChatState& s) {
  return fmt::format("{{OpenID:{} Procedure:{} Name:{} Expire:{} Save:{}}}", s.OpenID, s.Procedure,
                     s.Name, s.Expire, base::formatGoMapOrNull(s.Save));
}

// After a message: clears the procedure state found before it when that state ended the
// procedure, else saves it again (`read`: what was read of its file, so that a file that would
// not change is not written). The save's error text, or empty.
std::string keepOrClear(const std::string& openID, const ChatState& current,
                        const session::StoreRead& read) {
  if (session::isEndingState(current)) {
    session::cleanProcedure(openID, current.Procedure);
    return std::string();
  }
  return session::saveChatState(openID, current.Procedure, current, &read);
}

}  // namespace

boost::asio::awaitable<reply::Answer> serveCommand(const std::string& openID,
                                                   const message::InWechatMsg& in,
                                                   const reply::Settings& settings,
                                                   const reply::Effects& effects) {
  base::logLine("process command");
  return reply::echoCommand(openID, in, settings, effects);
}

boost::asio::awaitable<void> incomingMsg(OpenIDSessionData& data, const message::InWechatMsg& v,
                                         const reply::Settings& settings,
                                         const reply::Effects& effects,
                                         const reply::ReplyRules* rules) {
  const std::string openID = v.header.FromUserName;
  const bool shared = session::sharedRecordsOn();
  // The record the manager loaded for the live session stands for the session file, which is
  // not written while the session lives.
  session::StoreRead stateRead;
  auto inProcCall = [&openID, &data, &stateRead] {
    return session::isInProc(openID, data, &stateRead);
  };
  std::pair<bool, ChatState> found;
  session::SharedRecords records;  // with Redis: the two records of isInProc in one round trip
  if (shared) {
    co_await records.fetchSession(openID);
    session::SharedRecords::Use use(records);
    found = inProcCall();
  } else {
    found = inProcCall();
  }
  auto& [inProc, current] = found;
  // The reply is built into the worker's record at once (nothing reads it before it is sent), so
  // no second copy of it waits in this frame while a hand-over text goes out.
  data.state = ChatState{};  // inside a procedure the message is not looked at: the empty reply
  std::vector<platform::KfMessage> following;  // the owner's rule lets these follow the reply
  if (!inProc) {
    try {
      std::optional<reply::RuleAnswer> ruled;
      if (rules) ruled = co_await reply::answerByRules(*rules, openID, v, settings, effects);
      reply::Answer answered;
      if (ruled) {
        answered = std::move(ruled->answer);
        following = std::move(ruled->after);
      } else {
        answered = co_await serveCommand(openID, v, settings, effects);
      }
      auto& [answer, processed] = answered;
      data.state = std::move(answer);
      base::logLine(data.state.response);
      if (!processed) {
        const std::string handedOver = kHandedOverText;
        co_await effects.sendText(openID, handedOver);
      }
    } catch (const std::exception& e) {
      // The platform is waiting for exactly one reply; a failed reply is the empty one.
      base::logError("reply to {} failed: {}", openID, e.what());
      data.state = ChatState{};
    }
  }
  if (v.instantResponse)
    v.instantResponse->try_send(boost::system::error_code{}, data.state.response);
  if (!following.empty()) {
    try {
      co_await reply::sendFollowing(following, effects);
    } catch (const std::exception& e) {
      base::logError("messages after the reply to {} failed: {}", openID, e.what());
    }
  }

  auto keep = [&openID, &current, &stateRead] { return keepOrClear(openID, current, stateRead); };
  std::string error;
  if (shared) {
    {
      session::SharedRecords::Use use(records);  // knows what the read found
      error = keep();
    }
    // Not waited for: Redis takes it before the session's save, sent after it on this loop.
    co_await records.send(false);
  } else {
    error = keep();
  }
  if (!error.empty()) {
    base::logLine("Error Cannot Save chat sate", base::Priority::error);
    base::logLine(error, base::Priority::error);
    base::logLine(describe(current), base::Priority::error);
  }
}

}  // namespace conversation
