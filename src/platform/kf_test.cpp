/*
 * Drives the customer-service sends and the agent cache against a mock platform process, then
 * checks what arrived there and what was logged. A test shapes the mock's answers with
 * behaviour(), may plant a token file, makes the call, and reads back the recorded requests, the
 * issued tokens and the captured log lines. The fixture resets the mock and the token state before
 * a test, so without a planted file the first call has to ask for a token. The cache tests use a
 * local KfCache instead of kfUsers, because a renewed cache does not fetch again.
 */
#include "platform/kf.hpp"

#include <regex>

#include "base/run_awaitable.hpp"
#include "base/timefmt.hpp"
#include "platform/access_token.hpp"
#include "platform/platform_test_fixture.hpp"

namespace platform {
namespace {

using testing::sendText;

class KfTest : public testing::PlatformTest {};

TEST_F(KfTest, SendTxtPostsTheRecordInMemberOrderWithTheToken) {
  sendText("oUser123", "<b>你好</b> & welcome");
  auto seen = requests();
  // No token file was planted, so the send is preceded by a token request: two requests in all,
  // and the send carries the first token issued.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path(), "/cgi-bin/token");
  const auto& send = seen[1];
  EXPECT_EQ(send.method, "POST");
  EXPECT_EQ(send.target, "/cgi-bin/message/custom/send?access_token=" + issuedTokens().at(0));
  EXPECT_EQ(send.header("Content-Type"), "application/json");
  // Pins the member order, the empty account, the closing newline, and that <, > and & go out
  // unescaped in a plain text send.
  const std::string body =
      "{\"touser\":\"oUser123\",\"msgtype\":\"text\",\"text\":{\"content\":\"<b>你好</b> & "
      "welcome\"},\"customservice\":{\"kf_account\":\"\"}}\n";
  EXPECT_EQ(send.body, body);
  EXPECT_TRUE(logged(body + "\n"));  // the body, then an empty line
  EXPECT_TRUE(logged(R"({"errcode":0,"errmsg":"ok"})"
                     "\n"));  // the platform's reply
}

TEST_F(KfTest, SendsMusicAndNewsInThePlatformsForm) {
  // Both messages are filled by position, so these lists depend on the member order of KfMessage.
  // The third value, content, carries the thumbnail's media id for music.
  KfMessage music{"oUser",         "music",          "thumb1",          "Song",
                  "A <b>song</b>", "http://m/a.mp3", "http://m/hq.mp3", {}};
  KfMessage news{"oUser", "news", "", "",
                 "",      "",     "", {{"活动", "本周六", "http://u/1", "http://p/1"}}};
  // An errcode of 0 is also the default of KfSendOutcome, so it is the count of recorded sends
  // below that shows both messages reached the mock.
  EXPECT_EQ(base::runAwaitable(kfSendMessageAsync(music)).errcode, 0);
  EXPECT_EQ(base::runAwaitable(kfSendMessageAsync(news)).errcode, 0);
  auto sends = requestsTo("/cgi-bin/message/custom/send");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(
      sends[0].body,
      "{\"touser\":\"oUser\",\"msgtype\":\"music\",\"music\":{\"title\":\"Song\","
      "\"description\":\"A \\u003cb\\u003esong\\u003c/b\\u003e\",\"musicurl\":\"http://m/a.mp3\","
      "\"hqmusicurl\":\"http://m/hq.mp3\",\"thumb_media_id\":\"thumb1\"}}");
  // Only the members of the message's own kind are sent: the empty content, title and music
  // addresses leave no trace in a news body.
  EXPECT_EQ(
      sends[1].body,
      "{\"touser\":\"oUser\",\"msgtype\":\"news\",\"news\":{\"articles\":[{\"title\":"
      "\"活动\",\"description\":\"本周六\",\"url\":\"http://u/1\",\"picurl\":\"http://p/1\"}]}}");
}

TEST_F(KfTest, RejectedSendReturnsNormallyAndLogsTheErrorObject) {
  // 45015: the follower wrote more than 48 hours ago. Not a token problem: sent once, no renewal.
  behaviour(R"({"replies":{"/cgi-bin/message/custom/send":{"content_type":"application/json",
      "body":"{\"errcode\":45015,\"errmsg\":\"response out of time limit rid: 6582-45015\"}"}}})");
  // A stored token stamped with the current time is used as it is, so a request to /cgi-bin/token
  // in this test could only be a renewal.
  testsupport::writeFile(tokenPath(), encodeAuthToken({"STORED_TOKEN", 7200, base::now()}));
  sendText("oUser123", "hi");
  EXPECT_EQ(requestsTo("/cgi-bin/message/custom/send").size(), 1u);
  EXPECT_TRUE(requestsTo("/cgi-bin/token").empty());
  EXPECT_TRUE(loggedContaining("\"errcode\":45015"));
  EXPECT_FALSE(loggedContaining("access token rejected"));
}

TEST_F(KfTest, SendWithARejectedTokenIsRepeatedOnceWithARenewedToken) {
  for (const char* errcode : {"40001", "40014", "42001"}) {
    SCOPED_TRACE(errcode);
    // Start each pass afresh: the mock's reset makes the exact counts below cover this pass alone,
    // and dropping the process's token state lets the newly planted file take effect.
    testsupport::httpPost(mockBase() + "/_mock/reset", "");
    resetAccessTokenStateForTest();
    // With check_token the mock refuses a token it did not issue, such as the planted one, and
    // answers with the errcode given here.
    behaviour(std::string(R"({"check_token":true,"rejection_errcode":)") + errcode + "}");
    testsupport::writeFile(tokenPath(), encodeAuthToken({"STALE_TOKEN", 7200, base::now()}));
    // The captured log runs on through all three passes, so its length is noted here and the older
    // lines are cut from the copy below.
    size_t before = logLines().size();
    sendText("oUser123", "hi");

    auto sends = requestsTo("/cgi-bin/message/custom/send");
    ASSERT_EQ(sends.size(), 2u);
    auto issued = issuedTokens();
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 1u);
    EXPECT_EQ(sends[0].target, "/cgi-bin/message/custom/send?access_token=STALE_TOKEN");
    EXPECT_EQ(sends[1].target, "/cgi-bin/message/custom/send?access_token=" + issued[0]);
    EXPECT_EQ(sends[1].body, sends[0].body);  // the same message, once more

    auto lines = logLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    // The rejection as the platform sent it (logged by the request), then the recovery line
    // with its errcode and rid, then the second reply.
    std::smatch rid;
    // The mock makes up the rid, so it is taken from the output and then used to build the
    // expected recovery line.
    std::string all;
    for (const auto& l : lines) all += l;
    ASSERT_TRUE(std::regex_search(all, rid, std::regex("rid: ([0-9a-f]+-[0-9a-f]+-[0-9a-f]+)")))
        << all;
    std::vector<std::string> recovery;
    for (const auto& l : lines) {
      if (l.find("access token rejected") != std::string::npos) recovery.push_back(l);
    }
    // Comparing the whole list checks the exact wording and also that there was just one recovery
    // line.
    EXPECT_EQ(recovery, std::vector<std::string>{"access token rejected on customer-service send: "
                                                 "errcode " +
                                                 std::string(errcode) + ", rid " + rid[1].str() +
                                                 "; renewing it and trying once more\n"});
    EXPECT_EQ(lines.back(), R"({"errcode":0,"errmsg":"ok"})"
                            "\n");
    // The token travels in the URL, so this guards against the URL being logged on either attempt.
    EXPECT_FALSE(loggedContaining("STALE_TOKEN"));
  }
}

TEST_F(KfTest, SendRejectedAgainAfterRenewalIsNotRepeatedAgain) {
  // The canned reply rejects whatever token is sent, a renewed one included, so only the limit of
  // one repeat ends the exchange.
  behaviour(R"({"replies":{"/cgi-bin/message/custom/send":{"content_type":"application/json",
      "body":"{\"errcode\":40001,\"errmsg\":\"invalid credential rid: 6582-40001\"}"}}})");
  sendText("oUser123", "hi");
  EXPECT_EQ(requestsTo("/cgi-bin/message/custom/send").size(), 2u);
  EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 2u);  // the first token, then one renewal
  auto lines = logLines();
  // The second rejection must not announce another renewal, so the full line has to occur exactly
  // once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       std::string("access token rejected on customer-service send: errcode "
                                   "40001, rid 6582-40001; renewing it and trying once more\n")),
            1);
}

TEST_F(KfTest, AgentListWithARejectedTokenIsFetchedOnceMoreWithARenewedToken) {
  // The planted token was not issued by the mock, so the first list request is refused with 42001
  // and the second has to carry the renewed token.
  behaviour(R"({"check_token":true,"rejection_errcode":42001})");
  testsupport::writeFile(tokenPath(), encodeAuthToken({"STALE_TOKEN", 7200, base::now()}));
  KfCache cache;
  cache.kfRenewList();
  auto lists = requestsTo("/cgi-bin/customservice/getkflist");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].target,
            "/cgi-bin/customservice/getkflist?access_token=" + issuedTokens().at(0));
  // The maps must be filled from the second reply; agent1 is in the list the mock gives when a
  // test sets none.
  ASSERT_TRUE(cache.Name2Acc.has_value());
  EXPECT_EQ(cache.Name2Acc->at("agent1"), "agent1@mockaccount");
  EXPECT_TRUE(loggedContaining("access token rejected on agent list: errcode 42001, rid "));
}

TEST_F(KfTest, WithoutTokenNothingIsSentAndOneLineSaysSo) {
  // Moves the API base to a free port where no mock listens, so no token can be had. SetUp
  // configures the settings again for the next test, so nothing is restored here.
  testing::changeSettings([&](Settings& s) {
    s.apiBase = "http://127.0.0.1:" + std::to_string(testsupport::freePort());
  });
  sendText("oUser123", "hi");
  EXPECT_TRUE(logged("customer-service text to oUser123 not sent: no access token\n"));
  // The encoded body is logged when a text is sent, so its absence shows that the call stopped
  // before that step.
  EXPECT_FALSE(loggedContaining("\"touser\""));
}

TEST_F(KfTest, RenewListFillsMapsOnceAndLaterAgentsWin) {
  // Two agents share the nickname alice. By name the later one, a3@acc, replaces a1@acc, while by
  // number both stay, giving two names and three numbers.
  behaviour(R"({"kf_list":[
      {"kf_account":"a1@acc","kf_nick":"alice","kf_id":1001,"kf_headimgurl":"http://x/1"},
      {"kf_account":"b2@acc","kf_nick":"bob","kf_id":1002,"kf_headimgurl":"http://x/2"},
      {"kf_account":"a3@acc","kf_nick":"alice","kf_id":1003,"kf_headimgurl":"http://x/3"}]})");
  // A fixed clock makes the times exact: UpdateAt is 1766200000 and Expire 1200 seconds later,
  // 1766201200. TearDown removes it.
  base::setClockForTest(base::SystemTime(std::chrono::seconds(1766200000)));
  KfCache cache;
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

  // Both counts are taken just before the second call, so even a repeated "Renew Kf Info List"
  // line or a token request would show.
  size_t linesBefore = logLines().size();
  size_t requestsBefore = requests().size();
  cache.kfRenewList();  // once renewed, never again
  EXPECT_EQ(logLines().size(), linesBefore);
  EXPECT_EQ(requests().size(), requestsBefore);
}

TEST_F(KfTest, BadListReplyLeavesTheCacheEmpty) {
  // Three ways for the fetch to fail: a list that does not decode because kf_id is a string, a
  // body that is not JSON, and a connection closed without a reply.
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
    // Mock settings last from one call to the next, so canned replies and closed paths are cleared
    // first and do not outlive their case.
    behaviour(R"({"replies":{},"close":[]})");
    behaviour(c.behaviour);
    KfCache cache;
    cache.kfRenewList();
    EXPECT_FALSE(cache.Name2Acc.has_value());
    EXPECT_FALSE(cache.ID2Acc.has_value());
    // The times staying 0 matter as much as the empty maps: the cache does not count as renewed,
    // so a later call may try again.
    EXPECT_EQ(cache.UpdateAt, 0);
    EXPECT_EQ(cache.Expire, 0);
  }
}

TEST_F(KfTest, RenewListWithoutTokenLeavesCacheEmptyAndSendsNoListRequest) {
  // Here the mock is reachable but its answer yields no token, so the list request must not be
  // made at all.
  behaviour(R"({"token":"nonjson"})");
  KfCache cache;
  cache.kfRenewList();
  EXPECT_FALSE(cache.Name2Acc.has_value());
  EXPECT_EQ(cache.UpdateAt, 0);
  EXPECT_TRUE(requestsTo("/cgi-bin/customservice/getkflist").empty());
  EXPECT_TRUE(logged("agent list not fetched: no access token\n"));
}

}  // namespace
}  // namespace platform
