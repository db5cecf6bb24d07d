#pragma once
// Message intake: turns a signed POST at "/api" into an InWechatMsg, hands it to the session
// manager and answers with the one reply text the user's session produces. Input that cannot be
// used (a body that does not decrypt, an unknown message type) is answered at once with an empty
// body, which the platform reads as "no reply".
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string_view>
#include <utility>

#include "httpserver/http_types.hpp"
#include "message/in_msg.hpp"

namespace intake {

// Parses a POSTed body: decrypts the envelope and reads the header and the body record chosen
// by MsgType. The flag is true when the message is valid and may be queued; failures are logged.
// The record has no reply queue yet.
std::pair<message::InWechatMsg, bool> readWechatInput(std::string_view body,
                                                      const message::Account& account);

// Answers a POSTed platform message whose URL signature has been verified. Always status 200
// with Content-Type "text/xml; charset=utf-8"; waits, without a time limit, for the reply.
// Releases request.msg (its fields and body) and request.rawQuery once the message is read.
// `account` decrypts the message (and a reply that is sent late); it must outlive the server.
boost::asio::awaitable<httpserver::Response> answerWechatPost(httpserver::Request& request,
                                                              const message::Account& account);

// Replies past their deadline whose customer-service send has not ended yet (an orderly stop
// waits for them). Safe from any thread.
std::size_t lateRepliesInFlight();

}  // namespace intake
