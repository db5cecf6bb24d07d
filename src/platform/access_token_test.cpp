#include "platform/access_token.hpp"

#include <sys/stat.h>

#include <regex>
#include <thread>

#include "base/log.hpp"
#include "config/config.hpp"
#include "platform/http_client.hpp"
#include "platform/platform_test_fixture.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::PlatformTest;

base::SystemTime at(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return base::SystemTime(std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos));
}

void writeToken(const std::string& path, const std::string& token, std::int64_t expiresIn,
                base::SystemTime created) {
  testsupport::writeFile(path, encodeAuthToken({token, expiresIn, created}));
}

class AccessTokenTest : public PlatformTest {};

TEST_F(AccessTokenTest, NoFileFetchesStoresAndReturnsToken) {
  base::setClockForTest(at(1766200000, 123400000));
  TokenResult got = GetAccessToken();
  ASSERT_EQ(got.err, "");
  auto issued = issuedTokens();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(got.token, issued[0]);
  EXPECT_EQ(WechatAccessToken().AccessToken, issued[0]);

  auto sent = requestsTo("/cgi-bin/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, std::string("/cgi-bin/token?grant_type=client_credential&appid=") +
                                kAppid + "&secret=" + kSecret);

  std::string file = testsupport::readFile(tokenPath());
  EXPECT_EQ(file, "{\"access_token\":\"" + issued[0] + "\",\"expires_in\":7200,\"created_at\":\"" +
                      base::formatRFC3339Local(at(1766200000, 123400000)) + "\"}");
  EXPECT_NE(file.find(".1234"), std::string::npos) << file;  // fraction without trailing zeros
  struct stat st;
  ASSERT_EQ(::stat(tokenPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string host = mockBase().substr(7);
  EXPECT_TRUE(logged("read authtoke from " + tokenPath() + "\r\n"));
  EXPECT_TRUE(logged("renew access token from Internet " + host + "\n"));
  EXPECT_TRUE(logged("writing authtoken to " + tokenPath() + "\r\n"));
}

TEST_F(AccessTokenTest, ValidFileIsUsedWithoutRequest) {
  base::setClockForTest(at(1766200000));
  writeToken(tokenPath(), "STORED_TOKEN", 7200, at(1766200000 - 100));
  TokenResult got = GetAccessToken();
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.token, "STORED_TOKEN");
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(logLines(), std::vector<std::string>{"read authtoke from " + tokenPath() + "\r\n"});
}

TEST_F(AccessTokenTest, ValidAtTheExactExpiryInstantAndExpiredOneNanosecondLater) {
  const auto created = at(1766200000, 500);
  writeToken(tokenPath(), "STORED_TOKEN", 7200, created);
  base::setClockForTest(created + std::chrono::seconds(7200));
  EXPECT_EQ(GetAccessToken().token, "STORED_TOKEN");
  EXPECT_TRUE(requests().empty());

  base::setClockForTest(created + std::chrono::seconds(7200) + 1ns);
  TokenResult renewed = GetAccessToken();
  EXPECT_EQ(renewed.err, "");
  EXPECT_NE(renewed.token, "STORED_TOKEN");
  EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 1u);
}

TEST(IsAuthTokenExpired, LifetimeRules) {
  const auto created = at(1766200000);
  struct Case {
    std::int64_t expiresIn;
    std::chrono::nanoseconds later;
    bool expired;
  } cases[] = {
      {0, 0ns, false},  // valid at its exact expiry instant
      {0, 1ns, true},   // expires_in 0: expired at every later moment
      {7200, 7200s, false},
      {7200, 7200s + 1ns, true},
      {9223372036, 1000000s, false},  // the largest lifetime still counted
      {9223372037, 1ns, true},        // above it: a lifetime of zero
      {std::numeric_limits<std::int64_t>::max(), 1ns, true},
      {-5, 0ns, true},
  };
  for (const auto& c : cases) {
    base::setClockForTest(created + c.later);
    EXPECT_EQ(isAuthTokenExpired({"t", c.expiresIn, created}), c.expired)
        << "expires_in " << c.expiresIn << " after " << c.later.count() << "ns";
  }
  base::setClockForTest(std::nullopt);
  EXPECT_TRUE(isAuthTokenExpired(AuthToken{}));  // the empty record
}

TEST_F(AccessTokenTest, UnreadableOrNonJsonFileCountsAsNoToken) {
  testsupport::writeFile(tokenPath(), "not json at all");
  TokenResult got = GetAccessToken();
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.token, issuedTokens().at(0));
}

TEST_F(AccessTokenTest, PlatformErrorObjectStoresEmptyTokenAndNextCallFetchesAgain) {
  behaviour(R"({"token":"error"})");
  base::setClockForTest(at(1766200000));
  TokenResult got = GetAccessToken();
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.token, "");
  std::string file = testsupport::readFile(tokenPath());
  EXPECT_EQ(file.rfind(R"({"access_token":"","expires_in":0,"created_at":")", 0), 0u) << file;

  behaviour(R"({"token":"ok"})");
  base::setClockForTest(at(1766200000) + 1ns);
  got = GetAccessToken();
  EXPECT_EQ(got.token, issuedTokens().at(0));
  EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 2u);
}

TEST_F(AccessTokenTest, FailuresAreReturnedAndLoggedWithoutEndingTheProcess) {
  struct Case {
    const char* name;
    const char* behaviour;
    bool reachable;
    bool httpFailedLine;
  } cases[] = {
      {"non-JSON reply", R"({"token":"nonjson"})", true, false},
      {"connection closed", R"({"token":"close"})", true, true},
      {"unreachable platform", "{}", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    behaviour(c.behaviour);
    std::string base =
        c.reachable ? mockBase() : "http://127.0.0.1:" + std::to_string(testsupport::freePort());
    config::Deploy.PlatformAPIBase = base;
    size_t before = logLines().size();
    TokenResult got = GetAccessToken();
    EXPECT_EQ(got.token, "");
    EXPECT_NE(got.err, "");
    auto lines = logLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    std::vector<std::string> expected = {
        "read authtoke from " + tokenPath() + "\r\n",
        "renew access token from Internet " + base.substr(7) + "\n"};
    if (c.httpFailedLine) {
      expected.push_back("http access " + base.substr(7) + " failed\n");
      expected.push_back(got.err + "\n");
    }
    expected.push_back("Cannot renew AccessToken from Wechat Server:\n");
    expected.push_back(got.err + "\n");
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(testsupport::fileExists(tokenPath()));
  }
}

TEST_F(AccessTokenTest, SlowPlatformTimesOut) {
  behaviour(R"({"delay_ms":{"/cgi-bin/token":3000}})");
  platform::setDefaultTimeoutForTest(200ms);
  TokenResult got = GetAccessToken();
  EXPECT_EQ(got.token, "");
  EXPECT_NE(got.err, "");
  EXPECT_TRUE(logged("http access " + mockBase().substr(7) + " failed\n"));
}

TEST_F(AccessTokenTest, ConcurrentCallersWithExpiredFileShareOneRenewal) {
  writeToken(tokenPath(), "OLD_TOKEN", 7200, at(1000));
  behaviour(R"({"delay_ms":{"/cgi-bin/token":300}})");
  constexpr int kCallers = 8;
  std::vector<TokenResult> results(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&results, i] { results[i] = GetAccessToken(); });
  }
  for (auto& t : threads) t.join();
  auto issued = issuedTokens();
  ASSERT_EQ(issued.size(), 1u);
  for (const auto& r : results) {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.token, issued[0]);
  }
  EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 1u);
  // The next caller reads the renewed file.
  EXPECT_EQ(GetAccessToken().token, issued[0]);
  EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 1u);
}

}  // namespace
}  // namespace platform
