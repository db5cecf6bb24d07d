// The admin listener end to end: the metrics after messages of each outcome, the readiness
// rules against the mock platform, and the separation of the admin and the public routes.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>

#include "deployment.hpp"

namespace {

using testsupport::Deployment;
using testsupport::DeploymentOptions;

DeploymentOptions withAdmin() {
  DeploymentOptions o;
  o.adminListener = true;
  return o;
}

// Every sample of the exposition text: series ("name{labels}" as printed) to value.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  static const std::regex line(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*(\{[^}]*\})?) (\S+)$)");
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string l = text.substr(pos, end - pos);
    std::smatch m;
    if (!l.empty() && l[0] != '#' && std::regex_match(l, m, line)) out[m[1]] = std::stod(m[3]);
    pos = end + 1;
  }
  return out;
}

double value(const std::map<std::string, double>& s, const std::string& series) {
  auto it = s.find(series);
  return it == s.end() ? 0 : it->second;
}

// Runs promtool's format check on the text; true when it accepts it.
bool promtoolAccepts(const Deployment& d, const std::string& text, std::string& output) {
  std::string in = d.dir.file("metrics.txt");
  std::string out = d.dir.file("promtool.out");
  testsupport::writeFile(in, text);
  int rc = std::system(("promtool check metrics < " + in + " > " + out + " 2>&1").c_str());
  output = testsupport::readFile(out);
  return rc == 0;
}

std::string cdata(const std::string& name, const std::string& value) {
  return "<" + name + "><![CDATA[" + value + "]]></" + name + ">";
}

TEST(AdminListener, MetricsCountEveryOutcomeExactlyAndParse) {
  Deployment d(withAdmin());
  ASSERT_TRUE(testsupport::waitForPort(d.adminPort));
  auto before = samples(testsupport::httpGet(d.adminURL("/metrics")).body);

  const std::string user = "oUSER_metrics_0001";
  for (int i = 0; i < 3; ++i) {
    auto r = d.postMessage(user, "text",
                           cdata("Content", "hello " + std::to_string(i)) + "<MsgId>" +
                               std::to_string(1000 + i) + "</MsgId>");
    ASSERT_EQ(r.status, 200);
    ASSERT_FALSE(r.body.empty());
  }
  // An agent-session event: answered with the empty body, told by customer service.
  auto kf = d.postMessage(user, "event",
                          cdata("Event", "kf_create_session") + cdata("KfAccount", "agent@test"));
  ASSERT_EQ(kf.status, 200);
  EXPECT_EQ(kf.body, "");
  // Two bodies that do not decrypt, with a valid URL signature.
  std::string target = testsupport::callbackTarget(d.account, "x", user);
  for (int i = 0; i < 2; ++i) {
    auto r = testsupport::httpPost(d.serverURL(target), "<xml>nothing</xml>",
                                   {"Content-Type: text/xml"});
    ASSERT_EQ(r.status, 200);
  }
  // One with a wrong URL signature.
  auto bad = testsupport::httpPost(d.serverURL("/api?signature=0&timestamp=1&nonce=2"), "<xml/>",
                                   {"Content-Type: text/xml"});
  ASSERT_EQ(bad.status, 401);

  std::string text = testsupport::httpGet(d.adminURL("/metrics")).body;
  std::string promtool;
  EXPECT_TRUE(promtoolAccepts(d, text, promtool)) << promtool;
  auto after = samples(text);
  auto moved = [&](const std::string& series) {
    return value(after, series) - value(before, series);
  };
  EXPECT_EQ(moved(R"(wechat_callbacks_total{kind="text",outcome="reply"})"), 3);
  EXPECT_EQ(moved(R"(wechat_callbacks_total{kind="kf_create_session",outcome="empty"})"), 1);
  EXPECT_EQ(moved(R"(wechat_callbacks_total{kind="unknown",outcome="undecodable"})"), 2);
  EXPECT_EQ(moved(R"(wechat_callbacks_total{kind="unknown",outcome="bad_signature"})"), 1);
  EXPECT_EQ(moved("wechat_reply_duration_seconds_count"), 6);
  EXPECT_EQ(moved(R"(wechat_http_responses_total{code="200",route="/api"})"), 6);
  EXPECT_EQ(moved(R"(wechat_http_responses_total{code="401",route="/api"})"), 1);
  EXPECT_EQ(moved(R"(wechat_kf_sends_total{outcome="sent"})"), 1);
  EXPECT_EQ(
      moved(
          R"(wechat_platform_requests_total{endpoint="/cgi-bin/message/custom/send",errcode="0"})"),
      1);
  EXPECT_GE(value(after, R"(wechat_token_fetches_total{outcome="ok"})"), 1);
  EXPECT_GT(value(after, "wechat_token_expiry_timestamp_seconds"), 0);
  EXPECT_EQ(value(after, "wechat_sessions_live"), 0);  // every message has been answered
  EXPECT_EQ(value(after, R"(wechat_queue_depth{queue="inbound"})"), 0);
  // Label values hold neither the user nor the token.
  EXPECT_EQ(text.find(user), std::string::npos);
  EXPECT_EQ(text.find("MOCKTOKEN"), std::string::npos);
  EXPECT_EQ(d.sanitizerFindings(), "");
}

TEST(AdminListener, ReadyOnlyOnceThePlatformIssuesTokens) {
  DeploymentOptions o = withAdmin();
  o.startServer = false;
  Deployment d(o);
  d.mockBehaviour(R"({"token":"error"})");
  testsupport::WechatServer server(d.dir, d.settings());
  ASSERT_TRUE(server.up());
  ASSERT_TRUE(testsupport::waitForPort(d.adminPort));

  auto refused = testsupport::httpGet(d.adminURL("/readyz"));
  EXPECT_EQ(refused.status, 503);
  auto checks = boost::json::parse(refused.body).at("checks");
  EXPECT_EQ(checks.at("access_token"), false);
  EXPECT_EQ(checks.at("public_listener"), true);
  EXPECT_EQ(checks.at("queues"), true);
  EXPECT_EQ(testsupport::httpGet(d.adminURL("/healthz")).status, 200);

  d.mockBehaviour(R"({"token":"ok"})");
  auto ready = testsupport::httpGet(d.adminURL("/readyz"));
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(boost::json::parse(ready.body).at("checks").at("access_token"), true);
  EXPECT_EQ(server.sanitizerFindings(), "");
}

TEST(AdminListener, AdminAndPublicRoutesStayApart) {
  Deployment d(withAdmin());
  ASSERT_TRUE(testsupport::waitForPort(d.adminPort));
  testsupport::writeFile(d.frontEndDir() + "/index.html", "front");
  for (const char* path : {"/metrics", "/healthz", "/readyz"}) {
    EXPECT_EQ(testsupport::httpGet(d.adminURL(path)).status, 200) << path;
    EXPECT_EQ(testsupport::httpGet(d.serverURL(path)).status, 404) << path;
  }
  EXPECT_EQ(testsupport::httpGet(d.serverURL("/")).status, 200);
  for (const char* path : {"/", "/api", "/index.html", "/crmfiles/abc", "/dumprequest"}) {
    EXPECT_EQ(testsupport::httpGet(d.adminURL(path)).status, 404) << path;
  }
}

TEST(AdminListener, APortInUseLeavesTheServerRunningWithoutIt) {
  DeploymentOptions o;
  o.startServer = false;
  Deployment d(o);
  auto s = d.settings();
  s.adminListen = "127.0.0.1:" + std::to_string(d.mockPort);  // taken by the mock
  testsupport::WechatServer server(d.dir, s);
  ASSERT_TRUE(server.up());
  EXPECT_EQ(testsupport::httpGet(server.url("/api?signature=0&timestamp=1&nonce=2")).status, 401);
  int lines = 0;
  for (const auto& l : server.logLines()) lines += l.rfind("admin listener ", 0) == 0;
  EXPECT_EQ(lines, 1);
}

}  // namespace
