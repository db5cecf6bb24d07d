// The callback endpoint "/api" of the built server: the URL signature and the GET handshake.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "server_suite.hpp"
#include "support.hpp"

namespace {

using namespace testsupport;

// Sends signed and unsigned requests to "/api" of a running server and compares status, body,
// content type, log lines and the request dump on standard output. The signatures come from
// signatureOf, which works from the token, a timestamp and a nonce without using the server's
// code, so a mistake in the server cannot hide in the expected value. Requests pass through call,
// while logHas waits for the matching log lines. The tests take the server from the suite's shared
// server_, so output of earlier requests may already be there when a check runs.
constexpr const char* kToken = "tok";  // the fixture's Token

// SHA-1 of the sorted, joined texts as 40 lower-case hex digits, computed here independently.
std::string signatureOf(std::string timestamp, std::string nonce) {
  // The order is that of the text, not of the parameters: "nonce1", "tok" and "1700000000" are
  // hashed as "1700000000nonce1tok". With both arguments empty the hashed text is just "tok".
  std::array<std::string, 3> parts{kToken, std::move(timestamp), std::move(nonce)};
  std::sort(parts.begin(), parts.end());
  std::string joined = parts[0] + parts[1] + parts[2];
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  std::string hex;
  for (unsigned char b : digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    // High half of the byte first, so 0xa9 becomes "a9"; swapping these two lines would give "9a".
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

std::string upper(std::string s) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class CallbackE2E : public ServerSuite<CallbackE2E> {
 protected:
  static HttpResponse call(const std::string& method, const std::string& query,
                           const std::string& body = "") {
    HttpRequest r;
    r.method = method;
    r.url = server_->url("/api?" + query);
    r.body = body;
    return http(r);
  }
  // Waits until the log holds `count` lines equal to `line` (without the time prefix).
  static bool logHas(const std::string& line, std::size_t count = 1) {
    // The log is written by another process and may lag behind the HTTP answer, so it is read
    // again on each try. More than `count` matching lines also pass.
    return waitUntil([&] {
      auto lines = server_->logLines();
      return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)) >= count;
    });
  }
};

TEST_F(CallbackE2E, AnswersTheHandshakeAndRefusesBadSignatures) {
  const std::string good = signatureOf("1700000000", "nonce1");
  const std::string signedQuery = "signature=" + good + "&timestamp=1700000000&nonce=nonce1";
  struct Case {
    std::string method, query;
    long status;
    std::string body, contentType;
  };
  // The rows also fix the order of the checks: an unsigned PUT gets 401, a signed one 404, so the
  // signature is judged before the method. Of a repeated timestamp the first value counts, which
  // is why "timestamp=1700000000&timestamp=9" passes and the reverse order fails. Hex digits in
  // upper case are refused, and so is "get" as a method.
  const Case cases[] = {
      {"GET", signedQuery + "&echostr=8754321098", 200, "8754321098", "text/plain; charset=utf-8"},
      {"GET", signedQuery, 200, "wtf is wrong with the Internet", "text/plain; charset=utf-8"},
      {"GET", "signature=" + good + "&timestamp=1700000000&echostr=1", 401, "",
       "text/xml; charset=utf-8"},
      {"POST", "signature=" + good + "&timestamp=1700000000", 401, "", "text/xml; charset=utf-8"},
      {"GET", "signature=" + upper(good) + "&timestamp=1700000000&nonce=nonce1&echostr=1", 401, "",
       "text/xml; charset=utf-8"},
      {"GET", "signature=" + good + "&timestamp=1700000000&timestamp=9&nonce=nonce1&echostr=77",
       200, "77", "text/plain; charset=utf-8"},
      {"GET", "signature=" + good + "&timestamp=9&timestamp=1700000000&nonce=nonce1&echostr=77",
       401, "", "text/xml; charset=utf-8"},
      {"GET", "signature=" + signatureOf("", "") + "&timestamp=&nonce=&echostr=e", 200, "e",
       "text/plain; charset=utf-8"},
      {"GET", "timestamp=1700000000&nonce=nonce1&echostr=1", 401, "", "text/xml; charset=utf-8"},
      {"GET", "signature=%zz&timestamp=1700000000&nonce=nonce1", 401, "",
       "text/xml; charset=utf-8"},
      {"PUT", signedQuery, 404, "not found", "text/plain; charset=utf-8"},
      {"PUT", "timestamp=1700000000&nonce=nonce1", 401, "", "text/xml; charset=utf-8"},
      {"get", signedQuery + "&echostr=1", 404, "not found", "text/plain; charset=utf-8"},
      {"POST", signedQuery, 200, "", "text/xml; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // The POST body is no valid message, yet the signed POST still expects 200 with an empty body.
    auto r = call(c.method, c.query, c.method == "POST" ? "<xml>not an envelope</xml>" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.query << " " << r.error;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.query;
    EXPECT_EQ(r.header("Content-Type"), c.contentType) << c.method << " " << c.query;
  }
  // Seven rows above expect 401, and each must leave one such line.
  EXPECT_TRUE(logHas("signature of URL incorrect", 7)) << server_->log();
  // Comes from the signed PUT; the unsigned one stops at the signature.
  EXPECT_TRUE(logHas("FATAL: Unhandled HTTP PUT")) << server_->log();
  EXPECT_TRUE(logHas("FATAL: Unhandled HTTP get")) << server_->log();
}

TEST_F(CallbackE2E, DumpsEveryRequestWithItsBodyToStandardOutput) {
  const std::string query = "timestamp=1&nonce=dump-check";  // unsigned: refused, still dumped
  auto r = call("POST", query, "<xml>dumped body</xml>");
  EXPECT_EQ(r.status, 401);
  std::string expectedStart = "POST /api?" + query + " HTTP/1.1\r\n";
  ASSERT_TRUE(waitUntil([&] {
    return server_->printed().find(expectedStart) != std::string::npos;
  })) << server_->printed();
  std::string printed = server_->printed();
  // Drops what was printed before this request, so that the checks below cannot match an earlier
  // dump.
  std::string dump = printed.substr(printed.find(expectedStart));
  // "<xml>dumped body</xml>" is 5 + 11 + 6 = 22 bytes long.
  EXPECT_NE(dump.find("\r\nContent-Length: 22\r\n"), std::string::npos) << dump;
  // The body follows the blank line that ends the headers, and two newlines close the dump.
  EXPECT_NE(dump.find("\r\n\r\n<xml>dumped body</xml>\n\n"), std::string::npos) << dump;
}

}  // namespace
