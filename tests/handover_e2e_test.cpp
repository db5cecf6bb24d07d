// Hand-overs to customer service end to end: a send the platform is slow to answer holds no
// thread, so with a single blocking thread another follower's hand-over is answered while it
// waits.
#include <gtest/gtest.h>

#include <future>

#include "deployment.hpp"

namespace {

using testsupport::Deployment;
using testsupport::DeploymentOptions;
using testsupport::HttpResponse;

using testsupport::kHint;
using testsupport::kHandOver;

std::string handOverMessage(int id) {
  return "<Content><![CDATA[转接]]></Content><MsgId>" + std::to_string(id) + "</MsgId>";
}

// The text of a text reply, "" when the reply is not one.
std::string replyText(const Deployment& d, const HttpResponse& r) {
  const std::string xml = testsupport::openReply(d.account, r.body).xml;
  const std::string open = "<Content><![CDATA[", close = "]]></Content>";
  auto start = xml.find(open);
  if (start == std::string::npos) return {};
  start += open.size();
  return xml.substr(start, xml.find(close, start) - start);
}

std::vector<std::string> sentTexts(const Deployment& d, const std::string& user) {
  std::vector<std::string> out;
  for (const auto& body : d.kfSendBodies(user)) {
    out.emplace_back(body.at("text").as_object().at("content").as_string());
  }
  return out;
}

TEST(HandOverTest, ASlowSendHoldsNoThreadSoAnotherHandOverIsAnsweredMeanwhile) {
  DeploymentOptions options;
  options.extraDeploy = R"("BlockingThreads":1,)";
  Deployment d(options);
  // The slow follower's send is answered long after the other one's would be.
  d.mockBehaviour(R"({"delay_ms_for_body":{"ho-slow":4000}})");
  auto slow = std::async(std::launch::async,
                         [&] { return d.postMessage("ho-slow", "text", handOverMessage(7001)); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return !d.kfSendBodies("ho-slow").empty(); }));

  HttpResponse fast = d.postMessage("ho-fast", "text", handOverMessage(7002));
  // Answered while the slow send still waits at the platform.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_EQ(fast.status, 200);
  EXPECT_EQ(replyText(d, fast), "转接" + kHint);
  EXPECT_EQ(sentTexts(d, "ho-fast"), std::vector<std::string>{kHandOver});

  HttpResponse late = slow.get();
  ASSERT_EQ(late.status, 200);
  EXPECT_EQ(replyText(d, late), "转接" + kHint);
  EXPECT_EQ(sentTexts(d, "ho-slow"), std::vector<std::string>{kHandOver});
  EXPECT_EQ(d.sanitizerFindings(), "");
}

}  // namespace
