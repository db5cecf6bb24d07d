// The account owner's reply rules end to end: the real server started with a replies file,
// messages POSTed as the platform does, replies opened and customer-service messages read back
// from the mock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "deployment.hpp"

namespace {

using testsupport::Deployment;
using testsupport::DeploymentOptions;

// Each case posts messages to a running server that has the rules below and then looks at up to
// three places: the passive reply in the HTTP answer, the customer-service messages the mock
// recorded, and the server's log. RepliesTest holds the deployment, and its text() goes through
// exchange(), which checks the signed envelope before handing back the opened document. Between
// them the rules use exact, prefix, contains and regex matching. The last test starts no server
// through the deployment: it runs the binary by hand on broken files and compares the line
// reported.
constexpr const char* kRules = R"({
  "scenes": {"1001": {"text": "欢迎参加返校日"}},
  "subscribe": {"text": "欢迎关注校友会"},
  "handover": [
    {"name": "人工客服", "match": "exact", "words": ["人工", "转接"], "text": "已为您转接人工客服，请稍候"},
    {"name": "秘书", "match": "prefix", "words": ["秘书"], "KfAccount": "kf2001@alumni"}
  ],
  "keywords": [
    {"name": "捐赠", "match": "contains", "words": ["捐赠"],
     "reply": [{"text": "感谢支持"}, {"text": "账户：青岚校友会"},
               {"news": [{"Title": "捐赠指南", "Url": "http://alumni.example/give"}]}]},
    {"name": "全是a", "match": "regex", "pattern": "^(a+)+$", "reply": {"text": "全是 a"}}
  ]
})";

// The value goes in unescaped, so it must not contain "]]>", which would end the section early.
std::string cdata(const std::string& name, const std::string& value) {
  return "<" + name + "><![CDATA[" + value + "]]></" + name + ">";
}

// The text of element `tag` in a reply document, "" when it has none.
std::string elementText(const std::string& xml, const std::string& tag) {
  // The CDATA opener is part of the pattern, so an element with bare content, such as a plain
  // number, counts as absent.
  const std::string open = "<" + tag + "><![CDATA[", close = "]]></" + tag + ">";
  auto start = xml.find(open);
  if (start == std::string::npos) return {};
  start += open.size();
  // The second argument of substr is a length, hence the subtraction of start. Without a closing
  // tag the length becomes huge and substr stops at the end of the document.
  return xml.substr(start, xml.find(close, start) - start);
}

// The customer-service messages the mock received for `user`: "<msgtype>: <text or title>".
std::vector<std::string> kfMessages(const Deployment& d, const std::string& user) {
  std::vector<std::string> out;
  for (const auto& body : d.kfSendBodies(user)) {
    std::string kind(body.at("msgtype").as_string());
    // The payload sits under a key named after the msgtype. at() throws when that key is missing,
    // so a malformed body fails the test instead of passing as an empty message.
    const auto& inner = body.at(kind).as_object();
    if (kind == "text") {
      out.push_back("text: " + std::string(inner.at("content").as_string()));
    } else if (kind == "news") {
      // Only the first article is described, which is enough for rules that send one article per
      // news message.
      const auto& article = inner.at("articles").as_array().at(0).as_object();
      out.push_back("news: " + std::string(article.at("title").as_string()) + " " +
                    std::string(article.at("url").as_string()));
    } else {
      out.push_back(kind);
    }
  }
  return out;
}

class RepliesTest : public ::testing::Test {
 protected:
  // Static, because it runs in the initializer of d, while the fixture is still being built.
  static DeploymentOptions withRules() {
    DeploymentOptions o;
    o.replies = kRules;
    // The follow test reads /metrics through the admin port.
    o.adminListener = true;
    return o;
  }
  // GoogleTest builds a new fixture for each test, so log lines, counters and recorded messages
  // never carry over from one case to the next.
  Deployment d{withRules()};

  // Runs before the fixture is destroyed, so the deployment is still there to be asked for its
  // findings.
  void TearDown() override { EXPECT_EQ(d.sanitizerFindings(), ""); }

  // POSTs a message; the reply must be in the signed envelope. Its document, or "" for none.
  std::string exchange(const std::string& from, const std::string& type, const std::string& inner) {
    auto r = d.postMessage(from, type, inner);
    EXPECT_EQ(r.status, 200) << r.error;
    // An empty body is a valid answer meaning no passive reply, and there is no envelope to open.
    if (r.body.empty()) return {};
    auto opened = testsupport::openReply(d.account, r.body);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and so works only in void
    // functions.
    EXPECT_TRUE(opened.encrypted && opened.signatureOk) << r.body;
    return opened.xml;
  }
  // A text message with a MsgId of its own (a repeated MsgId is a platform retry).
  std::string text(const std::string& from, const std::string& content) {
    // The counter is raised before use, so the first message carries 1001 and the next 1002.
    // Posting the same content twice therefore counts as two messages.
    return exchange(from, "text",
                    cdata("Content", content) + "<MsgId>" + std::to_string(++msgId_) + "</MsgId>");
  }
  int msgId_ = 1000;
  // Searches the whole log so far, so a true result does not tell which message caused the line.
  bool logged(const std::string& part) const {
    return d.server->log().find(part) != std::string::npos;
  }
};

TEST_F(RepliesTest, AFollowWithASceneKeyGetsItsWelcome) {
  std::string xml =
      exchange("oScene", "event", cdata("Event", "subscribe") + cdata("EventKey", "qrscene_1001"));
  // The event's key is "qrscene_1001" while the rules file lists "1001": the prefix has to be
  // dropped for the scene to be found. The second follow has no EventKey and falls to the general
  // subscribe text.
  EXPECT_EQ(elementText(xml, "MsgType"), "text");
  EXPECT_EQ(elementText(xml, "Content"), "欢迎参加返校日");
  EXPECT_EQ(elementText(exchange("oPlain", "event", cdata("Event", "subscribe")), "Content"),
            "欢迎关注校友会");
  EXPECT_TRUE(logged("reply rule \"scene:1001\""));
  // ASSERT, because without the port the metrics text could not be read and the checks below would
  // fail for the wrong reason.
  ASSERT_TRUE(testsupport::waitForPort(d.adminPort));
  std::string metrics = testsupport::httpGet(d.adminURL("/metrics")).body;
  // The newline after the 1 keeps a count such as 10 from matching. One for each rule also shows
  // that the scene follow was not counted as a plain subscribe as well.
  EXPECT_NE(metrics.find("wechat_reply_rules_total{rule=\"scene:1001\"} 1\n"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("wechat_reply_rules_total{rule=\"subscribe\"} 1\n"), std::string::npos);
}

TEST_F(RepliesTest, AHandOverKeywordGetsTheTransferReplyAfterItsText) {
  std::string xml = text("oHand", "人工");
  EXPECT_EQ(elementText(xml, "MsgType"), "transfer_customer_service");
  // The first hand-over rule names no KfAccount, so the transfer must not ask for a particular
  // agent.
  EXPECT_EQ(xml.find("<TransInfo>"), std::string::npos) << xml;
  // The notice went out before the reply, and nothing calls the message unrecognised.
  EXPECT_EQ(kfMessages(d, "oHand"), std::vector<std::string>{"text: 已为您转接人工客服，请稍候"});

  // The message only begins with the rule's word, which is enough for a prefix match. This rule
  // has a KfAccount but no text, so the agent is named in the reply and no notice is sent.
  std::string toAgent = text("oAgent", "秘书处在吗");
  EXPECT_EQ(elementText(toAgent, "MsgType"), "transfer_customer_service");
  EXPECT_EQ(elementText(toAgent, "KfAccount"), "kf2001@alumni");
  EXPECT_TRUE(kfMessages(d, "oAgent").empty());
  EXPECT_TRUE(logged("reply rule \"人工客服\"") && logged("reply rule \"秘书\""));
}

TEST_F(RepliesTest, AReplyAllSendsTheRestAfterThePassiveReplyInOrder) {
  // The word stands at the end of the message, so only a contains match finds it. Of the rule's
  // three replies the first comes back passively and the other two follow as customer-service
  // messages.
  std::string xml = text("oGive", "我想捐赠");
  EXPECT_EQ(elementText(xml, "Content"), "感谢支持");
  const std::vector<std::string> following = {"text: 账户：青岚校友会",
                                              "news: 捐赠指南 http://alumni.example/give"};
  // The rest is sent after the passive reply, so it may not have arrived yet. The comparison after
  // the wait covers both order and content.
  EXPECT_TRUE(testsupport::waitUntil([&] { return kfMessages(d, "oGive").size() >= 2; }));
  EXPECT_EQ(kfMessages(d, "oGive"), following);
}

TEST_F(RepliesTest, AMessageNoRuleTakesGetsTheBuiltInReply) {
  // No rule's word or pattern fits "hello", so the server echoes the text followed by its hint.
  EXPECT_EQ(elementText(text("oOther", "hello"), "Content"), "hello" + testsupport::kHint);
  EXPECT_TRUE(kfMessages(d, "oOther").empty());
}

TEST_F(RepliesTest, ABacktrackingTrapIsAnsweredAtOnce) {
  // (a+)+$ against many a's and a final b is exponential for backtracking engines.
  const std::string trap = std::string(3000, 'a') + "b";
  // The final b keeps the anchored pattern from matching, so the built-in echo is the right
  // answer. The same 3000 letters without it must match, which shows that the rule is really in
  // force.
  EXPECT_EQ(elementText(text("oTrap", trap), "Content"), trap + testsupport::kHint);
  EXPECT_EQ(elementText(text("oTrap", std::string(3000, 'a')), "Content"), "全是 a");
}

TEST_F(RepliesTest, AFollowerInsideAProcedureIsNotTouchedByTheRules) {
  const std::string user = "oInProc";
  // An hour ahead, so neither file has expired when the message arrives.
  const long future = std::time(nullptr) + 3600;
  ::mkdir(d.dir.file("sessions").c_str(), 0700);
  ::mkdir(d.dir.file("procedure").c_str(), 0700);
  ::mkdir(d.dir.file("procedure/GetBasicUserInfo").c_str(), 0700);
  // The server is already running; the session and the procedure state are put on disk by hand,
  // before the message that is to find them.
  testsupport::writeFile(d.dir.file("sessions/" + user + ".json"),
                         "{\"OpenID\":\"" + user +
                             "\",\"Procedure\":\"GetBasicUserInfo\",\"CreateAt\":1,"
                             "\"UpdateAt\":1,\"Expire\":" +
                             std::to_string(future) + ",\"KvPair\":{}}");
  testsupport::writeFile(d.dir.file("procedure/GetBasicUserInfo/" + user + ".json"),
                         "{\"OpenID\":\"" + user +
                             "\",\"Procedure\":\"GetBasicUserInfo\",\"Name\":\"AskName\","
                             "\"Expire\":" +
                             std::to_string(future) + ",\"Save\":{}}");
  // This text would match the hand-over rule exactly, so an empty answer shows that the procedure
  // came first.
  EXPECT_EQ(text(user, "人工"), "");
  // The end of the session may be logged after the answer, so the checks that nothing else
  // happened wait for it.
  EXPECT_TRUE(testsupport::waitUntil([&] { return logged("destroy session " + user); }));
  EXPECT_TRUE(kfMessages(d, user).empty());
  // The text stops at the opening quote, so a line for any rule would match.
  EXPECT_FALSE(logged("reply rule \""));
}

// A bad file: the server does not start, and one line names where the file is wrong; the
// set-up check reports the same line.
TEST(RepliesFile, ABadFileStopsTheStartNamingWhere) {
  // In the syntax case the third line is two spaces, "menu": and {"K" followed by a second brace.
  // That brace is the 16th character, standing where a colon is due, hence column 16.
  struct Case {
    std::string name, file, line;
  } cases[] = {
      {"syntax",
       "{\n  \"subscribe\": {\"text\": \"hi\"},\n  \"menu\": {\"K\" {\"text\": \"x\"}}\n}",
       "replies.json: line 3, column 16: not valid JSON: syntax error"},
      {"rule",
       R"({"keywords":[{"name":"活动","match":"regex","pattern":"(","reply":{"text":"x"}}]})",
       "replies.json: rule \"活动\": field \"pattern\": RE2 refuses it: missing ): ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeploymentOptions o;
    // The deployment only prepares the directory; the binary is started below so that its exit
    // status can be read.
    o.startServer = false;
    o.replies = c.file;
    Deployment d(o);
    testsupport::Process server("server", testsupport::builtBinary("src/frame/wechat-server"), {},
                                d.dir.path());
    EXPECT_EQ(server.waitExit(), 1);
    const std::string log = server.stderrText();
    // The space before and the newline after pin the message to the end of a log line, so extra
    // text behind it would fail the test.
    EXPECT_NE(log.find(" " + c.line + "\n"), std::string::npos) << log;

    testsupport::Process check("check", testsupport::builtBinary("src/frame/wechat-server"),
                               {"--check"}, d.dir.path());
    EXPECT_EQ(check.waitExit(std::chrono::seconds(30)), 1);
    // The same wording must appear behind the check's own prefix, on standard output instead of in
    // the log.
    EXPECT_NE(check.stdoutText().find("FAIL reply rules: " + c.line), std::string::npos)
        << check.stdoutText();
  }
}

}  // namespace
