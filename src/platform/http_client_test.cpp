#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include "platform/platform_test_fixture.hpp"
#include "platform/upload.hpp"

namespace platform {
namespace {

TEST(CanonicalHeaderKey, FirstLetterAndLettersAfterHyphenUpper) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-wechat-id", "X-Wechat-Id"},
      {"authorization", "Authorization"},
      {"a--b", "A--B"},
      {"bad name", "bad name"},  // not a token: unchanged
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.out) << c.in;
}

TEST(RedactURL, DropsCredentialsAndTokenValues) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://h/cgi-bin/token?grant_type=client_credential&appid=wx1&secret=S",
       "https://h/cgi-bin/token?grant_type=client_credential&appid=wx1&secret=REDACTED"},
      {"https://h/send?access_token=T", "https://h/send?access_token=REDACTED"},
      {"http://user:pass@crm.example/?entryPoint=download&id=1",
       "http://crm.example/?entryPoint=download&id=1"},
      {"http://h/maps?q=loc:1+2", "http://h/maps?q=loc:1+2"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.in), c.out) << c.in;
}

TEST(CheckRequest, RefusesWhatCannotBeSentSafely) {
  EXPECT_EQ(checkRequest({"GET", "http://h/a", {}, "", {}}), "");
  EXPECT_NE(checkRequest({"GE T", "http://h/a", {}, "", {}}), "");
  EXPECT_NE(checkRequest({"GET", "http://h/a\nb", {}, "", {}}), "");
  EXPECT_NE(checkRequest({"GET", "http://h/%zz", {}, "", {}}), "");
  EXPECT_NE(checkRequest({"GET", "http://h/", {{"X-A", "v\r\nInjected: 1"}}, "", {}}), "");
  EXPECT_NE(checkRequest({"GET", "http://h/", {{"Bad Name", "v"}}, "", {}}), "");
}

class HttpClientTest : public testing::PlatformTest {};

TEST_F(HttpClientTest, RequestsOnOneThreadReuseTheConnection) {
  for (int i = 0; i < 3; ++i) {
    OutboundReply r = sendRequest({"GET", mockBase() + "/maps?q=" + std::to_string(i), {}, "", {}});
    ASSERT_TRUE(r.gotHead) << r.err;
  }
  auto seen = requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  EXPECT_EQ(seen[1].connection, seen[2].connection);
}

TEST_F(HttpClientTest, FollowsRedirectsAndReportsFinalReply) {
  OutboundReply r = sendRequest(
      {"GET",
       mockBase() + "/_mock/redirect?to=%2F_mock%2Ffile%3Fct%3Dtext%2Fcss%26status%3D201",
       {},
       "",
       {}});
  ASSERT_TRUE(r.gotHead) << r.err;
  EXPECT_EQ(r.head.status, 201);
  EXPECT_EQ(r.head.statusText, "201 Created");
  EXPECT_EQ(r.head.proto, "HTTP/1.1");
  EXPECT_EQ(r.head.header("content-type"), "text/css");
}

}  // namespace
}  // namespace platform
