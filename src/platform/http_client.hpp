// Every outbound HTTP(S) request of the server goes through here: TLS certificate verification
// on, redirects followed (at most 10), only http and https, a proxy from the environment (never
// for loopback addresses), and an overall time-out per request (connection, redirects and the
// whole body). Status codes are not examined.
//
// Blocking form, on libcurl: each thread keeps one curl handle and reuses it between requests,
// so connections to the same host stay open across requests (no TCP and TLS handshake per
// message). Asynchronous form, on Asio and Beast (HTTP/1.1): a coroutine on an event loop sends
// and awaits its reply on that loop, whose idle connections are kept for its later requests; a
// waiting request holds no thread and no buffer. All functions are safe to call from any number
// of threads at once. Error texts never hold the URL: callers decide what of it may be logged
// (see redactURL).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct OutboundRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // sent as given, after the fields the client itself adds
  std::string body;    // sent with its length; empty GETs carry no body
  // 0: the default outbound time-out (20 seconds).
  std::chrono::milliseconds timeout{0};
  // The outside service called, for the metrics: "platform", "map" or "crm" (a static text).
  std::string_view service = "platform";
};

// Status line and header fields of the final reply (after redirects).
struct ReplyHead {
  int status = 0;
  std::string statusText;  // "200 OK": the code and its reason phrase
  std::string proto;       // "HTTP/1.1"
  HeaderList headers;      // names as received, values trimmed, in order
  // First value of a header, names compared without regard to case; "" when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

struct OutboundReply {
  bool gotHead = false;  // a reply (status line and headers) arrived
  ReplyHead head;
  std::string body;  // what was read of the body
  // Transport error: with gotHead false no reply arrived; with gotHead true the body was cut
  // short (what arrived is in `body`).
  std::string err;
};

// Sends the request and reads the whole reply into memory (at most 16 MiB; a longer body counts
// as cut short).
OutboundReply sendRequest(const OutboundRequest& req);

// The same as sendRequest (options, limits, error texts, metrics) for a coroutine whose executor
// is an io_context run by one thread, such as an event loop. The loop keeps serving meanwhile;
// the connection is kept open for later requests on the same loop (at most 32 idle ones per
// loop) when the reply allows it, and a kept one its peer has closed meanwhile is replaced by a
// new one, once. A host name is looked up on Asio's resolver thread of the io_context. A
// coroutine destroyed before its reply (its io_context shut down) closes its connection.
boost::asio::awaitable<OutboundReply> sendRequestAsync(OutboundRequest req);

// Streaming form for downloads. `onHead` runs once when the final reply's headers are in, and
// `onBody` for each piece of the body as it arrives; a non-empty text returned by either aborts
// the transfer and becomes the error. `body` of the result stays empty.
OutboundReply sendRequestStreaming(const OutboundRequest& req,
                                   const std::function<std::string(const ReplyHead&)>& onHead,
                                   const std::function<std::string(std::string_view)>& onBody);

// Header name in canonical form: first letter and each letter after "-" upper case, the rest
// lower case ("content-type" -> "Content-Type"). A name holding a character that is not allowed
// in a header name is returned unchanged. The rule is base::canonicalHeaderName.
std::string canonicalHeaderKey(std::string_view name);

// Checks what a request needs before anything is sent: a method made of token characters, a URL
// without control characters or broken "%" escapes, header names of token characters and values
// without CR, LF or NUL. Returns the error text, "" when fine.
std::string checkRequest(const OutboundRequest& req);

// The URL as it may be logged: user information dropped, values of "access_token" and "secret"
// query keys replaced by "REDACTED".
std::string redactURL(std::string_view url);

// "host[:port]" of an absolute URL, "" when it has none.
std::string hostOf(std::string_view url);

// Tests only: replaces the default time-out (nullopt restores 20 seconds).
void setDefaultTimeoutForTest(std::optional<std::chrono::milliseconds> timeout);

}  // namespace platform
