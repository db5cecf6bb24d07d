/*
 * Builds outbound POSTs, and requests with a caller-chosen method, and turns each reply into a
 * TextResult. JSON posts are raw requests with one fixed header: both go through rawRequest, which
 * copies the arguments into an owned request, then sendRawAsync, which checks and sends it, and
 * rawResult, which judges the reply. File posts take their own path: draw a boundary, read the
 * file, wrap it in a multipart body, send. Failures come back as text in `err`, with `text` empty.
 */
#include "platform/upload.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>

#include "base/base64.hpp"
#include "base/event_loops.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/worker_pool.hpp"
#include "httpclient/http_client.hpp"

namespace platform {
namespace {

// Quotes a multipart parameter value: backslash and double quote escaped with a backslash.
std::string escapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The escape goes in before the character itself, so a\b"c becomes a\\b\"c and the receiver's
    // quoted value does not end early.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// 30 bytes from the cryptographic source as 60 lower-case hexadecimal digits; "" on failure.
std::string randomBoundary() {
  std::array<unsigned char, 30> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  return base::encodeHexLower(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Canonicalising can make two map keys equal, so each new key is compared with those already
// output and a later value overwrites in place. The map iterates in byte order, so given both
// "Content-Type" and "content-type" the lower-case entry comes second and its value is the one
// sent.
httpclient::HeaderList canonicalHeaders(const std::optional<HeaderMap>& headers) {
  httpclient::HeaderList out;
  if (!headers) return out;
  for (const auto& [name, value] : *headers) {
    std::string key = httpclient::canonicalHeaderKey(name);
    bool replaced = false;
    for (auto& [k, v] : out) {
      if (k == key) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back(std::move(key), value);
  }
  return out;
}

httpclient::OutboundRequest rawRequest(const std::string& httpMethod, const std::string& targetURL,
                                       std::string_view data,
                                       const std::optional<HeaderMap>& headers) {
  httpclient::OutboundRequest req;
  req.method = httpMethod;
  req.url = targetURL;
  req.body = std::string(data);
  req.headers = canonicalHeaders(headers);
  return req;
}

// Failure here means that no reply head arrived. Once there is a head, an error during the body is
// dropped and the partial text is returned with an empty `err`.
TextResult rawResult(httpclient::OutboundReply reply) {
  if (!reply.gotHead) return {"", reply.err};
  // A body cut short is used as far as it arrived.
  base::logLine(reply.body);
  return {std::move(reply.body), ""};
}

// Takes the request by value so that the coroutine frame owns it across the suspension. The check
// comes first: a rejected request returns its reason without reaching the client.
boost::asio::awaitable<TextResult> sendRawAsync(httpclient::OutboundRequest req) {
  if (std::string bad = httpclient::checkRequest(req); !bad.empty()) co_return TextResult{"", bad};
  httpclient::OutboundReply reply = co_await httpclient::sendRequestAsync(std::move(req));
  co_return rawResult(std::move(reply));
}

const HeaderMap& jsonHeaders() {
  static const HeaderMap headers{{"Content-Type", "application/json"}};
  return headers;
}

}  // namespace

// Plain functions that return the coroutine of the send, so a waiting send keeps one coroutine
// frame here instead of three.
boost::asio::awaitable<TextResult> postJSONAsync(std::string jsonB, std::string targetURL) {
  return httpRawAsync("POST", std::move(targetURL), std::move(jsonB), jsonHeaders());
}

// Not a coroutine itself: rawRequest runs during this call and copies the parameters, so they may
// die on return while the awaitable holds its own request.
boost::asio::awaitable<TextResult> httpRawAsync(std::string httpMethod, std::string targetURL,
                                                std::string data,
                                                std::optional<HeaderMap> headers) {
  return sendRawAsync(rawRequest(httpMethod, targetURL, data, headers));
}

std::string multipartFileBody(const std::string& boundary, const std::string& formFieldName,
                              const std::string& filename, std::string_view content) {
  std::string body = "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"" + escapeQuotes(formFieldName) +
          "\"; filename=\"" + escapeQuotes(filename) + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body.append(content);
  // The line break before the closing delimiter belongs to the delimiter, not the file. With
  // boundary "b" the content is followed by CRLF, "--b--", CRLF.
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

namespace {

// The file's content, read on the blocking pool when the caller is on an event loop.
boost::asio::awaitable<std::error_code> readWhole(std::string filename, std::string& content) {
  // A negative index means the caller is on no event loop, so blocking this thread holds up no
  // other coroutine. Otherwise the read fills `content` through a reference, valid because the
  // awaiting caller's frame stays alive until the read ends.
  if (base::EventLoops::current() < 0) co_return base::readFile(filename, content);
  auto read = [filename, &content] { return base::readFile(filename, content); };
  co_return co_await base::runBlocking(base::blockingPool(), std::move(read));
}

}  // namespace

boost::asio::awaitable<TextResult> postFileFormAsync(std::string filename, std::string targetURL,
                                                     std::string formFieldName) {
  std::string boundary = randomBoundary();
  if (boundary.empty()) {
    std::string err = "multipart: cannot draw a random boundary";
    base::print(err + "\n");
    co_return TextResult{"", err};
  }
  std::string content;
  if (std::error_code ec = co_await readWhole(filename, content)) {
    std::string err = "open " + filename + ": " + ec.message();
    base::print(err + "\n");
    co_return TextResult{"", err};
  }
  httpclient::OutboundRequest req;
  req.method = "POST";
  req.url = std::move(targetURL);
  // The header must name the very boundary used in the body, or the receiver cannot find the part.
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  req.body = multipartFileBody(boundary, formFieldName, filename, content);
  content.clear();
  httpclient::OutboundReply reply = co_await httpclient::sendRequestAsync(std::move(req));
  // Stricter than rawResult: any transfer error discards the reply, even if a head and some of the
  // body arrived.
  if (!reply.err.empty()) co_return TextResult{"", reply.err};
  base::print(reply.head.statusText + "\n" + reply.body + "\n");
  co_return TextResult{std::move(reply.body), ""};
}

}  // namespace platform
