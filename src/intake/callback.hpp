#pragma once
// The platform's callback endpoint "/api": every request is dumped, its URL signature checked,
// the GET handshake answered here and POSTed messages passed to intake. Stateless, so it runs on
// any number of connections at once.
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "httpserver/http_types.hpp"
#include "message/account.hpp"

namespace intake {

// The route handler registered at "/api", for `account` (its token checks the URL signature); the
// account must outlive the server.
boost::asio::awaitable<httpserver::Response> apiV1Main(httpserver::Request& request,
                                                       const message::Account& account);

// True when the query's first "signature" value is the SHA-1 (40 lower-case hex digits) of
// `token` and the first "timestamp" and "nonce" values, sorted and joined. Any of the three keys
// missing: false.
bool checkSignature(const httpserver::Request& request, std::string_view token);

// The handshake answer: the first "echostr" value as the whole body, or a fixed complaint when
// there is none; status 200, no content type of its own.
httpserver::Response answerInitialAuth(const httpserver::Request& request);

}  // namespace intake
