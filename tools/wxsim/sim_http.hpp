#pragma once
// The one HTTP exchange of a wxsim run, on the server's own outbound client.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "status.hpp"

namespace wxsim {

inline constexpr std::size_t kMaxReplyBytes = 1 << 20;  // a passive reply is a few kilobytes

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // with its query
  std::string body;    // POST only, sent as text/xml
  long timeoutMs = 30000;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::chrono::steady_clock::duration elapsed{};  // from the connection to the last byte
};

// Sends the request. Fails with kUnreachable when no answer came (refused, unknown host, closed,
// timed out), kUsage for a URL the client cannot use, kBadReply for a body over kMaxReplyBytes.
// `shownURL` names the server in failure texts (the signed URL is not shown).
Failure httpExchange(const HttpRequest& request, std::string_view shownURL, HttpAnswer& out);

// `url` with the query keys appended in order, each value percent-encoded.
std::string withQuery(std::string_view url,
                      const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace wxsim
