#include "platform/http_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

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

// Fills every descriptor the process may open (its soft limit lowered for the purpose) until
// destroyed; then the limit is restored.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  rlim_t limit() const { return std::min<rlim_t>(saved_.rlim_cur, 512); }
  ~DescriptorsUsedUp() {
    for (int fd : fds_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

// A fresh thread has no kept connection, so its request must open a socket.
OutboundReply sendOnNewThread(const OutboundRequest& req) {
  OutboundReply reply;
  std::thread([&] { reply = sendRequest(req); }).join();
  return reply;
}

TEST_F(HttpClientTest, AConnectFailureAtTheDescriptorLimitNamesTheLimit) {
  const std::string unused = "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/";
  OutboundReply refused = sendOnNewThread({"GET", unused, {}, "", {}});
  EXPECT_FALSE(refused.gotHead);
  EXPECT_EQ(refused.err.find("too many open files"), std::string::npos) << refused.err;

  OutboundReply starved;
  std::string cause;
  {
    DescriptorsUsedUp full;
    cause = "(cause: too many open files: the process has used all " +
            std::to_string(full.limit()) + " descriptors)";
    starved = sendOnNewThread({"GET", mockBase() + "/maps", {}, "", {}});
  }
  EXPECT_FALSE(starved.gotHead);
  EXPECT_NE(starved.err.find(cause), std::string::npos) << starved.err;

  // Once descriptors are free again the same request goes through.
  OutboundReply later = sendOnNewThread({"GET", mockBase() + "/maps", {}, "", {}});
  EXPECT_TRUE(later.gotHead) << later.err;
}

}  // namespace
}  // namespace platform
