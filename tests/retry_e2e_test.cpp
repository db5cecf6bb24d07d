// The platform's retries end to end: the same message POSTed again while or after it is handled,
// against the real server and the mock platform (whose customer-service send is slowed per test).
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>
#include <thread>

#include "deployment.hpp"

namespace {

using testsupport::Deployment;
using testsupport::DeploymentOptions;
using testsupport::HttpResponse;

using testsupport::kHint;
using testsupport::kHandOver;
// These tests post a message more than once, or slow the mock's customer-service send until a
// reply misses its deadline, and then compare answers, recorded sends and log lines. The text "转接"
// is the usual probe, because handling it makes one customer-service send before its reply is
// ready: delaying that send delays the reply, and counting the sends counts the handlings. A test
// calls deploy() first, then sets the mock's behaviour, then posts directly or through postLater()
// when attempts must overlap.
const std::string kRetryLine = "retry of an earlier message";

std::string cdata(const std::string& name, const std::string& value) {
  return "<" + name + "><![CDATA[" + value + "]]></" + name + ">";
}

std::string msgId(int id) { return "<MsgId>" + std::to_string(id) + "</MsgId>"; }

// The expected document, compared as a whole string, so its line breaks and leading spaces must be
// those the server writes. The creation time is a plain "T", matching what withoutTime() leaves.
std::string textReplyXml(const std::string& to, const std::string& text) {
  return "<xml>\n <ToUserName><![CDATA[" + to +
         "]]></ToUserName>\n <FromUserName><![CDATA[gh_fake_account]]></FromUserName>\n "
         "<CreateTime>T</CreateTime>\n <MsgType><![CDATA[text]]></MsgType>\n <Content><![CDATA[" +
         text + "]]></Content>\n </xml>";
}

// The creation time changes from run to run, so it is replaced before comparing.
std::string withoutTime(const std::string& xml) {
  return std::regex_replace(xml, std::regex("<CreateTime>[0-9]+</CreateTime>"),
                            "<CreateTime>T</CreateTime>");
}

std::size_t count(const std::string& text, const std::string& what) {
  return testsupport::countOf(text, what);
}

// The customer-service messages the mock received for `user`, in order, as "kind:payload" (the
// text, or the media id).
std::vector<std::string> kfSends(const Deployment& d, const std::string& user) {
  std::vector<std::string> out;
  for (const auto& body : d.kfSendBodies(user)) {
    std::string kind(body.at("msgtype").as_string());
    const auto& part = body.at(kind).as_object();
    // A text message keeps its words under "content"; the other kinds used here carry a
    // "media_id".
    out.push_back(kind + ":" +
                  std::string(part.at(kind == "text" ? "content" : "media_id").as_string()));
  }
  return out;
}

class RetryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The pointer is null if a test ends before it calls deploy().
    if (d) {
      EXPECT_EQ(d->sanitizerFindings(), "");
    }
  }
  // The argument is a piece of JSON for the deploy configuration and brings its own trailing
  // comma, as in "RetryWindowSeconds":1, with the comma included.
  Deployment& deploy(const std::string& extraDeploy = "") {
    DeploymentOptions o;
    o.extraDeploy = extraDeploy;
    d = std::make_unique<Deployment>(o);
    return *d;
  }
  std::future<HttpResponse> postLater(const std::string& from, const std::string& type,
                                      const std::string& inner) {
    // launch::async starts the post at once on its own thread instead of at get(). The strings are
    // captured by copy, since the caller's temporaries are gone before the thread is done with
    // them; the deployment is reached through this and must outlive the future.
    return std::async(std::launch::async, [=, this] { return d->postMessage(from, type, inner); });
  }
  // Waits until the mock has recorded at least n sends for the user. The mock is expected to
  // record a send on arrival, before its delay, so a true result can mean that the server is still
  // waiting on it.
  bool kfReached(const std::string& user, std::size_t n = 1) {
    return testsupport::waitUntil([&] { return kfSends(*d, user).size() >= n; });
  }
  std::string opened(const HttpResponse& r) {
    return withoutTime(testsupport::openReply(d->account, r.body).xml);
  }
  // Built by deploy() and not with the fixture, because the configuration differs from test to
  // test.
  std::unique_ptr<Deployment> d;
};

TEST_F(RetryTest, RetriesWhilePendingAndAfterTheReplyGetTheSameBytesFromOneHandling) {
  auto& dep = deploy();
  dep.mockBehaviour(R"({"delay_ms":{"/cgi-bin/message/custom/send":1500}})");
  const std::string inner = cdata("Content", "转接") + msgId(9001);
  auto first = postLater("r-pend", "text", inner);
  ASSERT_TRUE(kfReached("r-pend"));  // the first attempt is being handled
  // Posted while the first attempt is held by the 1500 ms send, so it has to wait for that
  // handling instead of starting a second.
  HttpResponse pending = dep.postMessage("r-pend", "text", inner);
  HttpResponse answered = first.get();
  ASSERT_EQ(answered.status, 200);
  EXPECT_EQ(opened(answered), textReplyXml("r-pend", "转接" + kHint));
  EXPECT_EQ(pending.status, 200);
  // Platform encryption puts random bytes into each envelope, so equal bodies mean that the
  // finished reply was reused, not built again.
  EXPECT_EQ(pending.body, answered.body);
  HttpResponse cached = dep.postMessage("r-pend", "text", inner);
  EXPECT_EQ(cached.body, answered.body);
  EXPECT_EQ(kfSends(dep, "r-pend"), std::vector<std::string>{"text:" + kHandOver});
  // Three attempts, of which the pending one and the later one are retries.
  EXPECT_EQ(count(dep.server->log(), kRetryLine), 2u);
  // Every attempt is dumped and printed as usual.
  EXPECT_EQ(count(dep.server->printed(), "decrypt as: "), 3u);
}

TEST_F(RetryTest, AMessageSeenBeforeTheWindowIsHandledAgain) {
  auto& dep = deploy(R"("RetryWindowSeconds":1,)");
  const std::string inner = cdata("Content", "转接") + msgId(9002);
  EXPECT_EQ(opened(dep.postMessage("r-win", "text", inner)), textReplyXml("r-win", "转接" + kHint));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the window is wall time
  EXPECT_EQ(opened(dep.postMessage("r-win", "text", inner)), textReplyXml("r-win", "转接" + kHint));
  // Two sends mean two handlings: after 1.1 s the one-second window no longer covers the first
  // attempt.
  EXPECT_EQ(kfSends(dep, "r-win").size(), 2u);
  EXPECT_EQ(count(dep.server->log(), kRetryLine), 0u);
}

TEST_F(RetryTest, MessagesAlikeInPartAreNotTakenForRetries) {
  auto& dep = deploy();
  // Two followers with one MsgId (every test message has the same creation time).
  EXPECT_EQ(opened(dep.postMessage("r-a", "text", cdata("Content", "alpha") + msgId(9003))),
            textReplyXml("r-a", "alpha" + kHint));
  // The MsgId is the same as above but the sender differs, so the reply must be for "beta" and not
  // a repeat of the one for "alpha".
  EXPECT_EQ(opened(dep.postMessage("r-b", "text", cdata("Content", "beta") + msgId(9003))),
            textReplyXml("r-b", "beta" + kHint));
  // One follower's events in the same second, with another Event or EventKey.
  struct Case {
    std::string event, key;
  } cases[] = {{"CLICK", "MENU_1"}, {"CLICK", "MENU_2"}, {"VIEW", "MENU_1"}};
  // These events carry no MsgId. The first two differ only in the key, the first and third only in
  // the event, so leaving either field out of the comparison would turn one of them into a retry.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event + " " + c.key);
    auto r = dep.postMessage("r-ev", "event", cdata("Event", c.event) + cdata("EventKey", c.key));
    EXPECT_EQ(opened(r), textReplyXml("r-ev", c.key));
  }
  EXPECT_EQ(count(dep.server->log(), kRetryLine), 0u);
}

TEST_F(RetryTest, WithTheWindowAtZeroEveryAttemptIsHandled) {
  auto& dep = deploy(R"("RetryWindowSeconds":0,)");
  const std::string inner = cdata("Content", "转接") + msgId(9004);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second attempt has the same sender, content and MsgId and comes right after the first;
    // only the zero window keeps it from being a retry.
    EXPECT_EQ(opened(dep.postMessage("r-off", "text", inner)),
              textReplyXml("r-off", "转接" + kHint));
  }
  EXPECT_EQ(kfSends(dep, "r-off"),
            (std::vector<std::string>{"text:" + kHandOver, "text:" + kHandOver}));
  EXPECT_EQ(count(dep.server->log(), kRetryLine), 0u);
}

TEST_F(RetryTest, AReplyReadyAfterTheFirstAttemptWasAbandonedGoesToTheSecond) {
  auto& dep = deploy();
  // The reply is ready some 6.5 s after the first attempt, which gives up at 5 s as the
  // platform does; the second attempt comes as the first is given up.
  dep.mockBehaviour(R"({"delay_ms":{"/cgi-bin/message/custom/send":6500}})");
  const std::string inner = cdata("Content", "转接") + msgId(9005);
  std::string encrypt;
  // Fills encrypt, which callbackTarget() needs below, so the body must be built before the URL.
  std::string body = testsupport::envelopeBody(
      testsupport::messageXml("r-aband", dep.account.publicAccountID, "text", inner), encrypt);
  testsupport::HttpRequest request;
  request.method = "POST";
  request.url = dep.serverURL(testsupport::callbackTarget(dep.account, encrypt, "r-aband"));
  request.body = body;
  request.timeoutMs = 5000;
  // Status 0 means that no HTTP answer came before the timeout.
  EXPECT_EQ(testsupport::http(request).status, 0) << "the first attempt was answered in time";
  // Sent at about 5 s with the reply ready at about 6.5 s, so this attempt waits some 1.5 s and is
  // well within its own time.
  HttpResponse second = dep.postMessage("r-aband", "text", inner);
  EXPECT_EQ(opened(second), textReplyXml("r-aband", "转接" + kHint));
  // One send for two attempts: the work begun for the abandoned attempt was carried on, not
  // restarted.
  EXPECT_EQ(kfSends(dep, "r-aband"), std::vector<std::string>{"text:" + kHandOver});
}

TEST_F(RetryTest, RepliesPastTheDeadlineGoAsCustomerServiceMessagesOfTheirKind) {
  auto& dep = deploy(R"("ReplyDeadlineMs":800,)");
  dep.mockBehaviour(R"({"delay_ms":{"/cgi-bin/message/custom/send":2000}})");
  // The hand-over holds the follower's worker on the slow send; the image and the video wait
  // behind it. The voice's own recognition text is a slow send too.
  auto handOver = postLater("r-late", "text", cdata("Content", "转接") + msgId(9101));
  // The other messages may be posted only once the hand-over is on the worker; otherwise one of
  // them could be handled first and answered in time.
  ASSERT_TRUE(kfReached("r-late"));
  auto image =
      postLater("r-late", "image",
                cdata("PicUrl", "http://p/1.jpg") + cdata("MediaId", "PIC_MEDIA") + msgId(9102));
  auto video = postLater("r-late", "video",
                         cdata("MediaId", "VID_IN") + cdata("ThumbMediaId", "T") + msgId(9103));
  // Another follower, so this message does not queue behind the hand-over. It misses the 800 ms
  // deadline through its own 2000 ms send.
  auto voice = postLater("r-late-voice", "voice",
                         cdata("MediaId", "VOICE_MEDIA") + cdata("Format", "amr") + msgId(9104) +
                             cdata("Recognition", "你好"));
  for (auto* f : {&handOver, &image, &video, &voice}) {
    HttpResponse r = f->get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "") << "an attempt open at the deadline gets the empty body";
  }
  // Four for this follower: the hand-over notice, then the late text, image and video replies.
  ASSERT_TRUE(kfReached("r-late", 4));
  ASSERT_TRUE(kfReached("r-late-voice", 2));
  auto late = kfSends(dep, "r-late");
  // The notice is known to be first and stays in place; the rest is sorted by kind, giving image,
  // text, video.
  std::sort(late.begin() + 1, late.end());  // the late sends run side by side
  EXPECT_EQ(late,
            (std::vector<std::string>{"text:" + kHandOver, "image:PIC_MEDIA", "text:转接" + kHint,
                                      "video:CANNED_VIDEO_fake_media_id_0000000000000000"}));
  EXPECT_EQ(kfSends(dep, "r-late-voice"),
            (std::vector<std::string>{"text:翻译结果:你好", "voice:VOICE_MEDIA"}));
  // Six sends in all, but only four are late replies. The hand-over notice and the recognition
  // text are sent during handling and are not counted here.
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return count(dep.server->log(), "sent as a customer-service") == 4; }));
}

TEST_F(RetryTest, ARefusedLateReplyIsLoggedOnceAndTheServerGoesOn) {
  auto& dep = deploy(R"("ReplyDeadlineMs":500,)");
  dep.mockBehaviour(R"({"delay_ms":{"/cgi-bin/message/custom/send":1000},
      "replies":{"/cgi-bin/message/custom/send":{"status":200,"content_type":"application/json",
      "body":"{\"errcode\":45047,\"errmsg\":\"out of response count limit\"}"}}})");
  // The 1000 ms send outlasts the 500 ms deadline, so the attempt gets the empty body and the
  // reply itself becomes a second send, which the mock refuses too.
  EXPECT_EQ(dep.postMessage("r-refused", "text", cdata("Content", "转接") + msgId(9201)).body, "");
  const std::string refusal = "late reply to r-refused refused by the platform: errcode 45047";
  ASSERT_TRUE(testsupport::waitUntil([&] { return count(dep.server->log(), refusal) == 1; }));
  // The next message is answered as usual, and the refused send was not tried again.
  EXPECT_EQ(opened(dep.postMessage("r-next", "text", cdata("Content", "hi") + msgId(9202))),
            textReplyXml("r-next", "hi" + kHint));
  // The notice and the late reply; another try would make three.
  EXPECT_EQ(kfSends(dep, "r-refused").size(), 2u);
  // Counted again after a further message, so a repeated log line would show.
  EXPECT_EQ(count(dep.server->log(), refusal), 1u);
}

TEST_F(RetryTest, WxsimAsThePlatformShowsTheAttemptsOfASlowReply) {
  auto& dep = deploy();
  // Ready after the first attempt is given up, in time for the second.
  dep.mockBehaviour(R"({"delay_ms":{"/cgi-bin/message/custom/send":6000}})");
  testsupport::Process wxsim("wxsim", testsupport::builtBinary("tools/wxsim/wxsim"),
                             {"--as-platform", "--url", dep.serverURL("/api"), "--from", "r-sim",
                              "text", "--content", "转接"},
                             dep.dir.path());
  ASSERT_EQ(wxsim.waitExit(std::chrono::seconds(30)), 0) << wxsim.stderrText();
  std::string out = wxsim.stdoutText();
  EXPECT_NE(out.find("attempt 1 at "), std::string::npos) << out;
  EXPECT_NE(out.find("no answer from"), std::string::npos) << out;
  // The text runs across the line break, so the second attempt must directly follow the closing of
  // the first.
  EXPECT_NE(out.find("connection closed\nattempt 2 at "), std::string::npos) << out;
  EXPECT_EQ(out.find("attempt 3"), std::string::npos) << out;
  EXPECT_NE(out.find("reply: text (encrypted, signature verified)"), std::string::npos) << out;
  EXPECT_NE(out.find("Content: 转接"), std::string::npos) << out;
  EXPECT_EQ(kfSends(dep, "r-sim"), std::vector<std::string>{"text:" + kHandOver});
  // The second attempt is the only retry the server sees, and the single send above shows that it
  // was not handled anew.
  EXPECT_EQ(count(dep.server->log(), kRetryLine), 1u);
}

}  // namespace
