#include "frame/intake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "base/log.hpp"
#include "conversation/session_manager.hpp"
#include "frame/admin.hpp"
#include "metrics/metrics.hpp"

namespace frame {
namespace {

// The body reader for each message type, compared exactly.
bool readBody(const std::string& type, std::string_view xml, message::MsgBody& body) {
  if (type == "text")
    body = message::ReadTextMsg(xml);
  else if (type == "image")
    body = message::ReadPicMsg(xml);
  else if (type == "voice")
    body = message::ReadVoiceMsg(xml);
  else if (type == "video")
    body = message::ReadVideoMsg(xml);
  else if (type == "shortvideo")
    body = message::ReadShortVideoMsg(xml);
  else if (type == "location")
    body = message::ReadLocationMsg(xml);
  else if (type == "link")
    body = message::ReadLinkMsg(xml);
  else if (type == "event")
    body = message::ReadEventMsg(xml);
  else
    return false;
  return true;
}

}  // namespace

std::pair<message::InWechatMsg, bool> readWechatInput(std::string_view body) {
  message::InWechatMsg v;
  std::string xml = message::decryptToXML(body);
  if (xml.empty()) {
    base::logLine("Cannot decode Message : \r\n" + std::string(body));
    return {std::move(v), false};
  }
  base::printf("decrypt as: {}\n", xml);
  v.header = message::ReadCommonHeader(xml);
  if (!readBody(v.header.MsgType, xml, v.body)) {
    base::logLine("Fatal: unknown incoming message type" + v.header.MsgType);
    return {std::move(v), false};
  }
  return {std::move(v), true};
}

boost::asio::awaitable<Response> answerWechatPost(Request& request) {
  // The server has read the whole body before the handler runs; a body that cannot be read
  // never reaches here (the connection's own failure path answers it).
  const auto started = std::chrono::steady_clock::now();
  auto [v, valid] = readWechatInput(request.msg.body());
  const std::string_view kind = callbackKind(v, valid);
  auto counted = [&](std::string_view outcome) {
    metrics::countCallback(kind, outcome);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    metrics::observeReplyDuration(took.count());
  };
  auto executor = co_await boost::asio::this_coro::executor;
  auto reply = std::make_shared<message::ReplyChannel>(executor, 1);
  v.instantResponse = reply;
  Response response;
  response.msg.set(http::field::content_type, "text/xml; charset=utf-8");
  if (!valid) {
    base::logLine("Error:  Invalid Input ");
    counted("undecodable");
    co_return response;
  }
  // A message that cannot be queued gets no reply; answer at once with the empty body.
  if (!co_await conversation::globalSessionManager().enqueue(std::move(v))) {
    counted("empty");
    co_return response;
  }
  // Exactly one text arrives, even when the client has gone away meanwhile.
  constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [ec, text] = co_await reply->async_receive(kTuple);
  if (!ec) response.msg.body() = std::move(text);
  counted(response.msg.body().empty() ? "empty" : "reply");
  co_return response;
}

}  // namespace frame
