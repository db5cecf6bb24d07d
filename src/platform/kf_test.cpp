#include "platform/kf.hpp"

#include "base/timefmt.hpp"
#include "config/config.hpp"
#include "platform/access_token.hpp"
#include "platform/platform_test_fixture.hpp"

namespace platform {
namespace {

class KfTest : public testing::PlatformTest {};

TEST_F(KfTest, SendTxtPostsTheRecordInMemberOrderWithTheToken) {
  kfSendTxt("oUser123", "<b>你好</b> & welcome");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path(), "/cgi-bin/token");
  const auto& send = seen[1];
  EXPECT_EQ(send.method, "POST");
  EXPECT_EQ(send.target, "/cgi-bin/message/custom/send?access_token=" + issuedTokens().at(0));
  EXPECT_EQ(send.header("Content-Type"), "application/json");
  const std::string body =
      "{\"touser\":\"oUser123\",\"msgtype\":\"text\",\"text\":{\"content\":\"<b>你好</b> & "
      "welcome\"},\"customservice\":{\"kf_account\":\"\"}}\n";
  EXPECT_EQ(send.body, body);
  EXPECT_TRUE(logged(body + "\n"));  // the body, then an empty line
  EXPECT_TRUE(logged(R"({"errcode":0,"errmsg":"ok"})"
                     "\n"));  // the platform's reply
}

TEST_F(KfTest, RejectedSendReturnsNormallyAndLogsTheErrorObject) {
  behaviour(R"({"check_token":true})");
  testsupport::writeFile(tokenPath(), encodeAuthToken({"STALE_TOKEN", 7200, base::now()}));
  kfSendTxt("oUser123", "hi");
  EXPECT_EQ(requestsTo("/cgi-bin/message/custom/send").size(), 1u);
  EXPECT_TRUE(loggedContaining("\"errcode\":40001"));
}

TEST_F(KfTest, WithoutTokenNothingIsSentAndOneLineSaysSo) {
  config::Deploy.PlatformAPIBase = "http://127.0.0.1:" + std::to_string(testsupport::freePort());
  kfSendTxt("oUser123", "hi");
  EXPECT_TRUE(logged("customer-service text to oUser123 not sent: no access token\n"));
  EXPECT_FALSE(loggedContaining("\"touser\""));
}

TEST_F(KfTest, RenewListFillsMapsOnceAndLaterAgentsWin) {
  behaviour(R"({"kf_list":[
      {"kf_account":"a1@acc","kf_nick":"alice","kf_id":1001,"kf_headimgurl":"http://x/1"},
      {"kf_account":"b2@acc","kf_nick":"bob","kf_id":1002,"kf_headimgurl":"http://x/2"},
      {"kf_account":"a3@acc","kf_nick":"alice","kf_id":1003,"kf_headimgurl":"http://x/3"}]})");
  base::setClockForTest(base::SystemTime(std::chrono::seconds(1766200000)));
  kfCache cache;
  EXPECT_FALSE(cache.Name2Acc.has_value());
  cache.kfRenewList();
  ASSERT_TRUE(cache.Name2Acc.has_value());
  ASSERT_TRUE(cache.ID2Acc.has_value());
  EXPECT_EQ(*cache.Name2Acc,
            (std::map<std::string, std::string>{{"alice", "a3@acc"}, {"bob", "b2@acc"}}));
  EXPECT_EQ(*cache.ID2Acc, (std::map<std::int64_t, std::string>{
                               {1001, "a1@acc"}, {1002, "b2@acc"}, {1003, "a3@acc"}}));
  EXPECT_EQ(cache.UpdateAt, 1766200000);
  EXPECT_EQ(cache.Expire, 1766200000 + 1200);
  auto lists = requestsTo("/cgi-bin/customservice/getkflist");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].target,
            "/cgi-bin/customservice/getkflist?access_token=" + issuedTokens().at(0));
  EXPECT_TRUE(logged("Renew Kf Info List\n"));

  size_t linesBefore = logLines().size();
  size_t requestsBefore = requests().size();
  cache.kfRenewList();  // once renewed, never again
  EXPECT_EQ(logLines().size(), linesBefore);
  EXPECT_EQ(requests().size(), requestsBefore);
}

TEST_F(KfTest, BadListReplyLeavesTheCacheEmpty) {
  struct Case {
    const char* name;
    const char* behaviour;
  } cases[] = {
      {"kf_id as text", R"({"kf_list":[{"kf_account":"a@acc","kf_nick":"a","kf_id":"1001"}]})"},
      {"not JSON",
       R"({"replies":{"/cgi-bin/customservice/getkflist":{"body":"<html>oops</html>"}}})"},
      {"no answer", R"({"close":["/cgi-bin/customservice/getkflist"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    behaviour(R"({"replies":{},"close":[]})");
    behaviour(c.behaviour);
    kfCache cache;
    cache.kfRenewList();
    EXPECT_FALSE(cache.Name2Acc.has_value());
    EXPECT_FALSE(cache.ID2Acc.has_value());
    EXPECT_EQ(cache.UpdateAt, 0);
    EXPECT_EQ(cache.Expire, 0);
  }
}

TEST_F(KfTest, RenewListWithoutTokenLeavesCacheEmptyAndSendsNoListRequest) {
  behaviour(R"({"token":"nonjson"})");
  kfCache cache;
  cache.kfRenewList();
  EXPECT_FALSE(cache.Name2Acc.has_value());
  EXPECT_EQ(cache.UpdateAt, 0);
  EXPECT_TRUE(requestsTo("/cgi-bin/customservice/getkflist").empty());
  EXPECT_TRUE(logged("agent list not fetched: no access token\n"));
}

}  // namespace
}  // namespace platform
