// The client's fixed rules, apart from the engine: limits, the proxy exceptions, status texts,
// the descriptor check of failed connections, redirect decisions and the request metrics.
// Internal to the httpclient library.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "httpclient/http_client.hpp"

namespace httpclient::detail {

inline constexpr std::size_t kMaxMemoryBody = 16 * 1024 * 1024;

// The request's own time-out, or the default one (20 seconds unless a test replaced it).
std::chrono::milliseconds effectiveTimeout(std::chrono::milliseconds requested);

// Hosts never reached through a proxy, as a no_proxy list: loopback, then what the environment's
// no_proxy (or NO_PROXY) names.
const std::string& noProxyList();

// "200 OK": the code and the reason phrase received, or the usual one when none came.
std::string statusText(int status, std::string_view reason);

// Called after a failed connect or lookup, whose socket() may have failed for want of a
// descriptor: the text to add to the error, "" when descriptors are to be had.
std::string descriptorShortage();

// True for a reply the client follows: a 3xx other than 304 that names a Location.
bool followsRedirect(const ReplyHead& head);

// True when a request with this method and body carries a body (and its length): everything but
// a GET without one and a HEAD.
bool sendsBody(std::string_view method, std::string_view body);

// The request to send after a redirect from `from` to the absolute URL `to` answered with
// `status`: the method and body changed as browsers do (303 makes a GET, and 301 and 302 turn a
// POST into one), and, when `to` names another host, no credentials (Authorization, Cookie and
// Proxy-Authorization fields, the URL's user information, "access_token" and "secret" in the
// query). The error text, "" when it may be sent: a redirect from https to http is refused, and
// so is one to another host that would send the body again (it may hold a secret).
std::string redirected(OutboundRequest& req, const std::string& from, const std::string& to,
                       int status);

// checkRequest, with the URL's "%" escapes checked or not.
std::string checkRequest(const OutboundRequest& req, bool escapes);

// The URL with every byte a URI may not hold ("|", "{", a "%" without two hex digits, bytes
// outside ASCII) percent-encoded, so that it parses; the request still sends such bytes as
// written, as other clients do.
std::string parsableURL(std::string_view url);

// The line a failed request logs: method, host and path (never the query) and the reason.
std::string failureLine(const OutboundRequest& req, std::string_view err);

// Counts one outbound request in the platform-request metrics.
void account(const OutboundRequest& req, const OutboundReply& reply,
             std::chrono::steady_clock::time_point start);

}  // namespace httpclient::detail
