// What the blocking form (libcurl) and the asynchronous form (Asio and Beast) of the HTTP client
// share: limits, the proxy exceptions, status texts, the descriptor check of failed connections
// and the request metrics. Internal to the platform library.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"

namespace platform::detail {

inline constexpr long kMaxRedirects = 10;
inline constexpr std::size_t kMaxMemoryBody = 16 * 1024 * 1024;

// The request's own time-out, or the default one (20 seconds unless a test replaced it).
std::chrono::milliseconds effectiveTimeout(std::chrono::milliseconds requested);

// Hosts never reached through a proxy, in the form of curl's no_proxy list: loopback, then what
// the environment's no_proxy (or NO_PROXY) names.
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

// Counts one outbound request in the platform-request metrics.
void account(const OutboundRequest& req, const OutboundReply& reply,
             std::chrono::steady_clock::time_point start);

}  // namespace platform::detail
