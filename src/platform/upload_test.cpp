/*
 * Drives the posting functions against the fixture's mock server and compares what they return
 * with what the server saw, the log and standard output. Tests on the fixture cover sending and
 * its failures; the two plain tests call the JSON encoder and the multipart builder directly, as
 * these need no server. Coroutines are run to their end with base::runAwaitable or the fixture's
 * "Now" helpers, so the recorded requests can be examined straight afterwards.
 */
#include "platform/upload.hpp"

#include <regex>

#include "base/run_awaitable.hpp"
#include "httpclient/http_client.hpp"
#include "platform/kf.hpp"
#include "platform/platform_test_fixture.hpp"

namespace platform {
namespace {

using testing::httpRawNow;
using testing::postJSONNow;

class OutboundRequestTest : public testing::PlatformTest {};

// Header names the client itself may add; everything else must come from the caller.
bool onlyTransportHeaders(const testing::SeenRequest& r) {
  for (const auto& [name, value] : r.headers) {
    if (name != "Host" && name != "Content-Length") return false;
  }
  return true;
}

TEST_F(OutboundRequestTest, PostJSONSendsOneContentTypeHeaderAndReturnsTheLoggedReply) {
  // The body ends in a line feed, as myJSONMarshal's output does, to show that it is sent byte for
  // byte.
  TextResult got = postJSONNow("{\"a\":1}\n", mockBase() + "/cgi-bin/message/custom/send");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.text, R"({"errcode":0,"errmsg":"ok"})");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "{\"a\":1}\n");
  EXPECT_TRUE(seen[0].hasHeader("Content-Type"));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The checks above prove that the content type is there; this loop proves that nothing else was
  // added, such as a default Accept or User-Agent.
  for (const auto& [name, value] : seen[0].headers) {
    EXPECT_TRUE(name == "Host" || name == "Content-Length" || name == "Content-Type") << name;
  }
  EXPECT_TRUE(logged(R"({"errcode":0,"errmsg":"ok"})"
                     "\n"));
}

TEST_F(OutboundRequestTest, HttpRawSendsCallerHeadersUnderCanonicalNamesOnly) {
  // With no header map the request may carry only what the transport needs, which makes this the
  // baseline for the second request.
  ASSERT_EQ(httpRawNow("PUT", mockBase() + "/x", "body", std::nullopt).err, "");
  ASSERT_EQ(httpRawNow("POST", mockBase() + "/x", "body",
                       HeaderMap{{"x-custom-header", "v1"}, {"content-type", "text/plain"}})
                .err,
            "");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, "body");
  EXPECT_TRUE(onlyTransportHeaders(seen[0]));
  EXPECT_TRUE(seen[1].hasHeader("X-Custom-Header"));
  EXPECT_EQ(seen[1].header("X-Custom-Header"), "v1");
  EXPECT_TRUE(seen[1].hasHeader("Content-Type"));
  EXPECT_EQ(seen[1].header("Content-Type"), "text/plain");
}

TEST_F(OutboundRequestTest, ErrorStatusReturnsItsBodyWithoutError) {
  // The mock answers /x with status 500. The test pins down that callers get the body and an empty
  // `err`, so they cannot learn of an HTTP failure from `err`.
  behaviour(R"({"replies":{"/x":{"status":500,"content_type":"text/plain","body":"boom"}}})");
  TextResult got = postJSONNow("{}", mockBase() + "/x");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.text, "boom");
  EXPECT_TRUE(logged("boom\n"));
}

TEST_F(OutboundRequestTest, RequestsThatCannotBeBuiltOrDeliveredReturnErrors) {
  // The space makes the method invalid, so the request is refused before sending and the mock
  // records nothing.
  TextResult bad = httpRawNow("BAD METHOD", mockBase() + "/x", "", std::nullopt);
  EXPECT_NE(bad.err, "");
  EXPECT_TRUE(requests().empty());
  // A free port is expected to have no listener, so this fails on connecting. The later "close"
  // case does connect but gets no reply head; the two cover different ways for delivery to fail.
  TextResult down =
      postJSONNow("{}", "http://127.0.0.1:" + std::to_string(testsupport::freePort()));
  EXPECT_NE(down.err, "");
  EXPECT_EQ(down.text, "");
  behaviour(R"({"close":["/x"]})");
  EXPECT_NE(postJSONNow("{}", mockBase() + "/x").err, "");
  // Each request that was sent and failed logs one line with its reason.
  std::vector<std::string> lines = logLines();
  // Three calls failed but two lines are expected, because the refused method was never sent and
  // so is not logged.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("outbound POST 127.0.0.1:", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" failed: " + down.err), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "outbound POST " + httpclient::hostOf(mockBase()) +
                          "/x failed: Empty reply from server\n");
}

TEST(MyJSONMarshal, NoHtmlEscapingUtf8AsIsAndFinalLineFeed) {
  SendTxtMsg m;
  m.ToUser = "o\"user\\";
  m.MsgType = "text";
  m.Text.Content = "<a href='x'>&</a> 你好\n\x01";
  EXPECT_EQ(myJSONMarshal(m),
            "{\"touser\":\"o\\\"user\\\\\",\"msgtype\":\"text\",\"text\":{\"content\":"
            "\"<a href='x'>&</a> 你好\\n\\u0001\"},\"customservice\":{\"kf_account\":\"\"}}\n");
}

TEST_F(OutboundRequestTest, PostFileFormSendsOnePartWithTheWholePathAsFileName) {
  std::string path = tmpDir() + "/pic.png";
  // The explicit length keeps the zero byte: 8 signature bytes, 0x00, 0xff and the 7 characters of
  // " binary" make 17. Without it the string would end after the first 8.
  std::string content("\x89PNG\r\n\x1a\n\x00\xff binary", 17);
  testsupport::writeFile(path, content);
  TextResult got = base::runAwaitable(
      postFileFormAsync(path, mockBase() + "/cgi-bin/media/upload?type=image", "media"));
  EXPECT_EQ(got.err, "");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  std::smatch m;
  std::string ct = seen[0].header("Content-Type");
  // The boundary is random, so it is captured from the header and used to build the expected body,
  // which also proves that header and body agree. `m` points into `ct`, so `ct` must be a named
  // string that outlives it.
  ASSERT_TRUE(std::regex_match(ct, m, std::regex("multipart/form-data; boundary=([0-9a-f]{60})")))
      << ct;
  std::string b = m[1];
  EXPECT_EQ(seen[0].body, "--" + b +
                              "\r\nContent-Disposition: form-data; name=\"media\"; filename=\"" +
                              path + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                              content + "\r\n--" + b + "--\r\n");
  EXPECT_EQ(printed(), "200 OK\n" + got.text + "\n");
  EXPECT_NE(got.text.find("\"media_id\""), std::string::npos);
}

TEST(MultipartFileBody, EscapesQuotesAndBackslashes) {
  // Past the C++ escapes, the file name is /tmp/a\b"c and must appear as /tmp/a\\b\"c; the field
  // name gets the same treatment.
  std::string body = multipartFileBody("b", "fi\"eld", "/tmp/a\\b\"c", "x");
  EXPECT_NE(body.find("name=\"fi\\\"eld\"; filename=\"/tmp/a\\\\b\\\"c\"\r\n"), std::string::npos)
      << body;
}

TEST_F(OutboundRequestTest, PostFileFormWithMissingFilePrintsErrorAndSendsNothing) {
  std::string path = tmpDir() + "/missing.png";
  TextResult got =
      base::runAwaitable(postFileFormAsync(path, mockBase() + "/cgi-bin/media/upload", "media"));
  EXPECT_NE(got.err, "");
  EXPECT_EQ(got.text, "");
  // The returned error and the printed one must be the same text, and it has to name the path.
  EXPECT_EQ(printed(), got.err + "\n");
  EXPECT_NE(got.err.find(path), std::string::npos);
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace platform
