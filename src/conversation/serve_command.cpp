#include "conversation/serve_command.hpp"

#include <fmt/format.h>

#include "base/go_format.hpp"
#include "base/log.hpp"
#include "reply/echo_server.hpp"
#include "session/chat_session.hpp"
#include "session/procedure.hpp"

namespace conversation {
using session::chatState;
using session::openIDSessionData;
namespace {

std::string describe(const chatState& s) {
  return fmt::format("{{OpenID:{} Procedure:{} Name:{} Expire:{} Save:{}}}", s.OpenID, s.Procedure,
                     s.Name, s.Expire, base::formatGoMapOrNull(s.Save));
}

}  // namespace

std::pair<chatState, bool> serveCommand(const std::string& openID, const message::InWechatMsg& in,
                                        const reply::Effects& effects) {
  base::logLine("process command");
  return reply::echoCommand(openID, in, effects);
}

void incomingMsg(openIDSessionData& data, const message::InWechatMsg& v,
                 const reply::Effects& effects) {
  const std::string openID = v.header.FromUserName;
  auto [inProc, current] = session::isInProc(openID);
  chatState next;  // inside a procedure the message is not looked at: the empty reply
  if (!inProc) {
    try {
      auto [answer, processed] = serveCommand(openID, v, effects);
      next = std::move(answer);
      base::logLine(next.response);
      if (!processed) effects.sendText(openID, kHandedOverText);
    } catch (const std::exception& e) {
      // The platform is waiting for exactly one reply; a failed reply is the empty one.
      base::logf("reply to {} failed: {}", openID, e.what());
      next = chatState{};
    }
  }
  data.state = next;
  if (v.instantResponse)
    v.instantResponse->try_send(boost::system::error_code{}, data.state.response);

  if (session::isEndingState(current)) {
    session::cleanProcedure(openID, current.Procedure);
    return;
  }
  if (auto error = session::saveChatState(openID, current.Procedure, current); !error.empty()) {
    base::logLine("Error Cannot Save chat sate");
    base::logLine(error);
    base::logLine(describe(current));
  }
}

}  // namespace conversation
