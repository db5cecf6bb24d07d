/*
 * Gates each callback request on its URL signature, then picks the answer by HTTP method. A
 * mismatch ends in a 401 before the body is decoded; after that a GET gets its echo here and a
 * POST goes on to intake. The order matters, because the POST path empties the request that the
 * dump and the signature check read.
 */
#include "intake/callback.hpp"

#include "base/log.hpp"
#include "httpserver/form_query.hpp"
#include "httpserver/request_dump.hpp"
#include "httpserver/responses.hpp"
#include "intake/intake.hpp"
#include "message/out_msg.hpp"
#include "metrics/metrics.hpp"

namespace intake {

using httpserver::dumpRequest;
using httpserver::firstValue;
using httpserver::logRequestDebug;
using httpserver::parseQuery;
using httpserver::Request;
using httpserver::Response;
using httpserver::response404Handler;
namespace http = boost::beast::http;

bool checkSignature(const Request& request, std::string_view token) {
  auto query = parseQuery(request.rawQuery);
  const std::string* signature = firstValue(query, "signature");
  const std::string* timestamp = firstValue(query, "timestamp");
  const std::string* nonce = firstValue(query, "nonce");
  // Null means the key is absent; a key with an empty value passes on and is hashed as an empty
  // string.
  if (!signature || !timestamp || !nonce) return false;
  std::string expected = message::urlSignature(token, *timestamp, *nonce);
  return message::signaturesEqual(*signature, expected);
}

Response answerInitialAuth(const Request& request) {
  auto query = parseQuery(request.rawQuery);
  const std::string* echo = firstValue(query, "echostr");
  Response response;
  // Tests the pointer, not the text, so "echostr=" answers with an empty body and not with the
  // complaint.
  response.msg.body() = echo ? *echo : std::string("wtf is wrong with the Internet");
  return response;
}

namespace {

// An answer already made, for a route that awaits one.
boost::asio::awaitable<Response> answered(Response response) { co_return response; }

}  // namespace

// Not a coroutine itself: only a POST waits (for its reply, in the intake), so a waiting message
// holds no frame of this function.
boost::asio::awaitable<Response> apiV1Main(Request& request, const message::Account& account) {
  logRequestDebug(dumpRequest(request), "");
  if (!checkSignature(request, account.token)) {
    base::logLine("signature of URL incorrect", base::Priority::warning);
    // An accepted POST is counted in answerWechatPost, so a refused one is counted here, as
    // "unknown" because its body has not been decoded.
    if (request.msg.method() == http::verb::post)
      metrics::countCallback("unknown", "bad_signature");
    Response refused;
    refused.msg.result(http::status::unauthorized);
    refused.msg.set(http::field::content_type, "text/xml; charset=utf-8");
    return answered(std::move(refused));
  }
  auto method = request.msg.method_string();
  if (method == "GET") return answered(answerInitialAuth(request));
  // The awaitable starts only when awaited and keeps references to both arguments, so the caller
  // must keep the request alive until it finishes.
  if (method == "POST") return answerWechatPost(request, account);
  base::logWarning("FATAL: Unhandled HTTP {}", method);
  return answered(response404Handler());
}

}  // namespace intake
