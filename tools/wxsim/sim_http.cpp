/*
 * Performs one HTTP request through the shared outbound client and sorts its failures into wxsim's
 * exit statuses. httpExchange fills the client's request, times the call and either copies status
 * and body out or hands the error text to transportFailure. An HTTP error status counts as an
 * answer here, and judging it is left to the caller. withQuery is independent of that and prepares
 * the URL beforehand.
 */
#include "sim_http.hpp"

#include <fmt/format.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "httpclient/http_client.hpp"

namespace wxsim {

namespace urls = boost::urls;

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Sorts by the opening words of the client's error text, so it depends on that wording. A text
// that matches no case ends as kUnreachable with the text attached.
Failure transportFailure(const std::string& why, std::string_view shownURL, long timeoutMs) {
  std::string where(shownURL);
  if (startsWith(why, "Failed to connect")) {
    return {kUnreachable, "cannot connect to " + where + ": " + why +
                              " (is the server running on that address?)"};
  }
  if (startsWith(why, "Operation timed out")) {
    // The g format drops needless zeros: 30000 ms prints as "30 s", 1500 ms as "1.5 s".
    return {kUnreachable, fmt::format("no answer from {} within {:g} s", where,
                                      static_cast<double>(timeoutMs) / 1000.0)};
  }
  if (startsWith(why, "URL using bad") || startsWith(why, "Protocol") ||
      startsWith(why, "net/url") || startsWith(why, "invalid URL")) {
    return {kUsage, "bad --url " + where + ": " + why};
  }
  if (why == "reply body too large") {
    return {kBadReply, "the reply from " + where + " is longer than " +
                           std::to_string(kMaxReplyBytes) + " bytes"};
  }
  return {kUnreachable, "no answer from " + where + ": " + why};
}

}  // namespace

Failure httpExchange(const HttpRequest& request, std::string_view shownURL, HttpAnswer& out) {
  httpclient::OutboundRequest req;
  req.method = request.method;
  req.url = request.url;
  req.timeout = std::chrono::milliseconds(request.timeoutMs);
  req.maxBodyBytes = kMaxReplyBytes;
  req.logFailure = false;  // the failure is the command's own message
  req.headers = {{"User-Agent", "wxsim"}, {"Accept", "*/*"}};
  if (request.method == "POST") {
    req.headers.emplace_back("Content-Type", "text/xml");
    req.body = request.body;
  }
  auto start = std::chrono::steady_clock::now();
  httpclient::OutboundReply reply = httpclient::sendRequest(req);
  // Taken before the error test, so `elapsed` is set on failure too, while status and body are
  // filled only on success.
  out.elapsed = std::chrono::steady_clock::now() - start;
  if (!reply.err.empty()) return transportFailure(reply.err, shownURL, request.timeoutMs);
  out.status = reply.head.status;
  out.body = std::move(reply.body);
  return {};
}

std::string withQuery(std::string_view url,
                      const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out(url);
  // A URL that already has a query is extended: "/api?k=1" continues with "&", plain "/api" starts
  // with "?".
  char separator = out.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [key, value] : query) {
    out.append(1, separator).append(key).append("=");
    // Everything outside the unreserved set is escaped, so the "+" of a base64 value travels as
    // "%2B" and cannot be read as a space. Keys are appended as they are.
    urls::encode(value, urls::unreserved_chars, {}, urls::string_token::append_to(out));
    separator = '&';
  }
  return out;
}

}  // namespace wxsim
