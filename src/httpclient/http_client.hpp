// The one outbound HTTP(S) client of the server: HTTP/1.1 on Asio and Beast, TLS on OpenSSL.
// Every request: certificates verified against the system's store plus SSL_CERT_FILE and
// SSL_CERT_DIR when set, redirects followed (at most 10; never from https to http, and without
// credentials to another host), only http and https, a proxy from the environment (never for
// loopback addresses), and an overall time-out (connection, redirects and the whole body).
// Status codes are not examined. A failed request logs one line with its reason unless the
// caller logs it (OutboundRequest::logFailure).
//
// The engine is a coroutine on the caller's io_context, run by one thread (an event loop): the
// loop keeps serving while a request waits, and a waiting request holds its socket, its
// coroutine frames and no buffer. Each io_context keeps its idle connections (at most 32) for
// its later requests. The blocking forms run the same coroutine on a private io_context of the
// calling thread (kept for the thread's later requests); never call them on an event loop.
// Error texts never hold the URL: callers decide what of it may be logged (see redactURL).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpclient {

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
  // Bytes of the final reply's body past which the transfer is abandoned as "reply body too
  // large": 0 means 16 MiB for a body read into memory and no bound for a streamed one.
  std::uint64_t maxBodyBytes = 0;
  // False for a caller that logs the failure's reason itself; else the client logs one line.
  bool logFailure = true;
  // Redirects followed at most; 0 hands a redirect back as the reply.
  int maxRedirects = 10;
  // For clients that test a server: an HTTP/1.0 request (the reply is read the same way), and
  // a URL whose path and query go out as written even where their "%" escapes are broken.
  bool http10 = false;
  bool urlAsWritten = false;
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

// Receivers of a streamed reply. `onHead` runs once when the final reply's headers are in, and
// `onBody` for each piece of the body as it arrives; a non-empty text returned by either aborts
// the transfer and becomes the error. Either may be empty.
struct StreamSinks {
  std::function<std::string(const ReplyHead&)> onHead;
  std::function<std::string(std::string_view)> onBody;
};

// Sends the request and reads the whole reply into memory, on the calling coroutine's
// io_context (run by one thread). A kept connection its peer has closed meanwhile is replaced by
// a new one, once. A host name is looked up on Asio's resolver thread of the io_context. A
// coroutine destroyed before its reply (its io_context shut down) closes its connection.
boost::asio::awaitable<OutboundReply> sendRequestAsync(OutboundRequest req);

// The streaming form, for downloads: the final body goes to the sinks (`body` of the result
// stays empty). The sinks run on the io_context's thread.
boost::asio::awaitable<OutboundReply> sendRequestStreamingAsync(OutboundRequest req,
                                                                StreamSinks sinks);

// Blocking forms of the two above, for callers on no event loop.
OutboundReply sendRequest(const OutboundRequest& req);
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

}  // namespace httpclient
