// The conversation end to end: signed, encrypted messages POSTed to the real server, which talks
// to the mock platform; replies are opened and checked as the platform would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "deployment.hpp"

namespace {

using testsupport::Deployment;
using testsupport::HttpResponse;

using testsupport::kHint;

// A text reply document as the server builds it, with the creation time left out ("T").
std::string textReplyXml(const std::string& to, const std::string& text) {
  // The line breaks and single spaces are part of the expected text, since the tests compare whole
  // documents.
  return "<xml>\n <ToUserName><![CDATA[" + to +
         "]]></ToUserName>\n <FromUserName><![CDATA[gh_fake_account]]></FromUserName>\n "
         "<CreateTime>T</CreateTime>\n <MsgType><![CDATA[text]]></MsgType>\n <Content><![CDATA[" +
         text + "]]></Content>\n </xml>";
}

// The layout differs from that of a text reply: no space starts a line here. `kind` is the
// lower-case message type, while `tag` names the element around the media id, as in "image" and
// "Image".
std::string mediaReplyXml(const std::string& to, const std::string& kind, const std::string& tag,
                          const std::string& mediaID) {
  return "<xml>\n<ToUserName><![CDATA[" + to +
         "]]></ToUserName>\n<FromUserName><![CDATA[gh_fake_account]]></"
         "FromUserName>\n<CreateTime>T</CreateTime>\n<MsgType><![CDATA[" +
         kind + "]]></MsgType>\n<" + tag + ">\n<MediaId><![CDATA[" + mediaID + "]]></MediaId>\n</" +
         tag + ">\n</xml>";
}

// Replaces the time only when it consists of digits, so a missing or malformed one stays visible
// and fails the comparison: 1573254000 becomes T.
std::string withoutTime(const std::string& xml) {
  return std::regex_replace(xml, std::regex("<CreateTime>[0-9]+</CreateTime>"),
                            "<CreateTime>T</CreateTime>");
}

// The value goes in unescaped, so it may contain markup such as "<&>" but not the sequence "]]>",
// which would end the section early.
std::string cdata(const std::string& name, const std::string& value) {
  return "<" + name + "><![CDATA[" + value + "]]></" + name + ">";
}

// The customer-service texts the mock received for `user`, in order.
std::vector<std::string> kfTexts(const Deployment& d, const std::string& user) {
  // Each recorded send has to be a text message; the lookups have no fallback for another kind.
  std::vector<std::string> out;
  for (const auto& body : d.kfSendBodies(user)) {
    out.emplace_back(body.at("text").as_object().at("content").as_string());
  }
  return out;
}

// The request targets in the order the mock lists them, query included, so that tests can check
// both the address and the sequence of calls.
std::vector<std::string> mockTargets(const Deployment& d) {
  std::vector<std::string> out;
  for (const auto& r : d.mockRequests()) out.emplace_back(r.as_object().at("target").as_string());
  return out;
}

class ConversationTest : public ::testing::Test {
 protected:
  // GoogleTest builds the fixture anew for each test, so each one has its own deployment, and
  // counts taken from its log do not include other tests.
  Deployment d;

  // Runs while `d` still exists and fails the test for any sanitizer finding, even when its own
  // checks passed.
  void TearDown() override { EXPECT_EQ(d.sanitizerFindings(), ""); }

  // POSTs a message and opens the answer; fails the test when the answer is not a 200.
  testsupport::OpenedReply exchange(const std::string& from, const std::string& type,
                                    const std::string& inner) {
    HttpResponse r = d.postMessage(from, type, inner);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.header("Content-Type"), "text/xml; charset=utf-8");
    auto opened = testsupport::openReply(d.account, r.body);
    // Some replies come back in plain form, and those carry no signature to check.
    if (opened.encrypted) {
      EXPECT_TRUE(opened.signatureOk) << r.body;
    }
    return opened;
  }
};

// Text and link messages are answered with an encrypted reply, image and voice messages with a
// plain one. The keyword text is echoed like any other text, but a customer-service notice goes
// out as well. Each case has its own user, so the sends of one case cannot be counted for another.
TEST_F(ConversationTest, EveryMessageKindGetsItsReply) {
  struct Case {
    std::string user, type, inner;
    bool encrypted;
    std::string reply;            // without creation time
    std::vector<std::string> kf;  // customer-service texts, in order, before the reply
  } cases[] = {
      {"u-text",
       "text",
       cdata("Content", "hello <&> \"x\"") + "<MsgId>1</MsgId>",
       true,
       textReplyXml("u-text", "hello <&> \"x\"" + kHint),
       {}},
      {"u-kw",
       "text",
       cdata("Content", "转接") + "<MsgId>2</MsgId>",
       true,
       textReplyXml("u-kw", "转接" + kHint),
       {"未识别的命令，已转接校友会理事会，稍后答复您"}},
      {"u-image",
       "image",
       cdata("PicUrl", "http://p/1.jpg") + cdata("MediaId", "PIC_MEDIA") + "<MsgId>3</MsgId>",
       false,
       mediaReplyXml("u-image", "image", "Image", "PIC_MEDIA"),
       {}},
      {"u-voice",
       "voice",
       cdata("MediaId", "VOICE_MEDIA") + cdata("Format", "amr") + "<MsgId>4</MsgId>" +
           cdata("Recognition", "你好"),
       false,
       mediaReplyXml("u-voice", "voice", "Voice", "VOICE_MEDIA"),
       {"翻译结果:你好"}},
      {"u-link",
       "link",
       cdata("Title", "T1") + cdata("Description", "D1") + cdata("Url", "http://link.example/a") +
           "<MsgId>5</MsgId>",
       true,
       textReplyXml("u-link", "http://link.example/a"),
       {"T1D1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto reply = exchange(c.user, c.type, c.inner);
    EXPECT_EQ(reply.encrypted, c.encrypted);
    EXPECT_EQ(withoutTime(reply.xml), c.reply);
    EXPECT_EQ(kfTexts(d, c.user), c.kf);  // recorded before the reply arrived
  }
}

TEST_F(ConversationTest, VideosGetTheCannedVideo) {
  for (const std::string type : {"video", "shortvideo"}) {
    // The sender's own media id must come back only as the description; the video that is played
    // is the canned one for both message types.
    auto reply = exchange(
        "u-" + type, type,
        cdata("MediaId", "THEIR_VIDEO") + cdata("ThumbMediaId", "TH") + "<MsgId>6</MsgId>");
    // Like the other media replies, this one is not encrypted.
    EXPECT_FALSE(reply.encrypted);
    EXPECT_EQ(withoutTime(reply.xml),
              "<xml>\n<ToUserName><![CDATA[u-" + type +
                  "]]></ToUserName>\n<FromUserName><![CDATA[gh_fake_account]]></"
                  "FromUserName>\n<CreateTime>T</CreateTime>\n<MsgType><![CDATA[video]]></"
                  "MsgType>\n<Video>\n<MediaId><![CDATA[CANNED_VIDEO_fake_media_id_"
                  "0000000000000000]]></MediaId>\n<Title><![CDATA[航拍春日青岚园]]></"
                  "Title>\n<Description><![CDATA[THEIR_VIDEO]]></Description>\n</Video> \n</xml>");
  }
}

TEST_F(ConversationTest, LocationIsAnsweredWithAnUploadedMapAndTheMapPageAddress) {
  // The coordinates are short on purpose: 0.5 and -1 have to appear as 0.500000 and -1.000000, in
  // the address sent to the user as well as in the map request.
  auto reply = exchange("u-loc", "location",
                        "<Location_X>0.5</Location_X><Location_Y>-1</Location_Y><Scale>15</Scale>" +
                            cdata("Label", "here") + "<MsgId>7</MsgId>");
  std::smatch m;
  std::string xml = withoutTime(reply.xml);
  // The media id is assigned during the upload and cannot be known beforehand. It is read from the
  // reply and put into the expected document, so that all the rest is still compared exactly.
  ASSERT_TRUE(std::regex_search(xml, m, std::regex("<MediaId><!\\[CDATA\\[([^\\]]+)\\]\\]>")))
      << xml;
  EXPECT_EQ(xml, mediaReplyXml("u-loc", "image", "Image", m[1].str()));
  EXPECT_EQ(kfTexts(d, "u-loc"),
            std::vector<std::string>{"http://maps.example/maps?z=12&t=m&q=loc:0.500000+-1.000000"});
  // Fetched, uploaded, then the address sent.
  std::vector<std::string> order;
  // A result of 0 from find() means that the target starts with that path. Requests to other paths
  // are passed over.
  for (const auto& t : mockTargets(d)) {
    if (t.find("/maps/api/staticmap") == 0) {
      order.emplace_back("map");
      EXPECT_EQ(t,
                "/maps/api/staticmap?center=0.500000,-1.000000&markers=color:red|label:S|"
                "0.500000,-1.000000&zoom=17&size=1280x2014");
    } else if (t.find("/cgi-bin/media/upload") == 0) {
      order.emplace_back("upload");
    } else if (t.find("/cgi-bin/message/custom/send") == 0) {
      order.emplace_back("send");
    }
  }
  // The exact list also rules out a second map request, upload or send.
  EXPECT_EQ(order, (std::vector<std::string>{"map", "upload", "send"}));
}

// The rows fall into three groups: events answered with their key, events answered with an empty
// body while customer-service texts go out, and an unknown event that is named in the reply. The
// album row expects one text per picture and then the count. The last row differs from "subscribe"
// in one capital letter, so event names are matched with their case.
TEST_F(ConversationTest, EveryEventRowGetsItsReply) {
  struct Case {
    std::string event, inner, reply;  // reply: decrypted text, "" for an empty body
    std::vector<std::string> kf;
  } cases[] = {
      {"subscribe", cdata("EventKey", "qrscene_42"), "qrscene_42", {}},
      {"unsubscribe", "", "", {}},
      {"SCAN", cdata("EventKey", "scan-key") + cdata("Ticket", "tk"), "scan-key", {}},
      {"CLICK", cdata("EventKey", "MENU_1"), "MENU_1", {}},
      {"VIEW", cdata("EventKey", "http://view.example"), "http://view.example", {}},
      {"kf_create_session", cdata("KfAccount", "agent@acct"), "", {"agent@acct"}},
      {"kf_close_session",
       cdata("KfAccount", "agent@acct") + cdata("CloseType", "ClosedByClient"),
       "",
       {"agent@acct\n close type =ClosedByClient"}},
      {"scancode_waitmsg",
       cdata("EventKey", "k") + "<ScanCodeInfo><ScanType><![CDATA[qrcode]]></"
                                "ScanType><ScanResult><![CDATA[R1]]></ScanResult></ScanCodeInfo>",
       "",
       {"ScanResult =R1, ScanType=qrcode"}},
      {"pic_photo_or_album",
       cdata("EventKey", "k") +
           "<SendPicsInfo><Count>2</Count><PicList><item><PicMd5Sum><![CDATA[md5a]]></PicMd5Sum></"
           "item>"
           "<item><PicMd5Sum><![CDATA[md5b]]></PicMd5Sum></item></PicList></SendPicsInfo>",
       "",
       {"md5a", "md5b", "Count = 2 "}},
      {"subScribe", cdata("EventKey", "x"), " unknown event:subScribe", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    // A numbered user for each row keeps the recorded customer-service texts of the rows apart.
    std::string user = "u-event-" + std::to_string(n++);
    auto reply = exchange(user, "event", cdata("Event", c.event) + c.inner);
    // An empty answer has no document around it, so it is compared as it is and not through
    // textReplyXml().
    if (c.reply.empty()) {
      EXPECT_EQ(reply.xml, "");
    } else {
      EXPECT_EQ(withoutTime(reply.xml), textReplyXml(user, c.reply));
    }
    EXPECT_EQ(kfTexts(d, user), c.kf);
  }
}

TEST_F(ConversationTest, LocationEventGetsOnlyTheMapImage) {
  auto reply = exchange("u-locev", "event",
                        cdata("Event", "LOCATION") +
                            "<Latitude>23.137466</Latitude><Longitude>113.352425</Longitude>"
                            "<Precision>119.385040</Precision>");
  // Only the kind of reply is checked here. Unlike a location message, the event must not cause a
  // text with the address of the map page.
  EXPECT_NE(reply.xml.find("<MsgType><![CDATA[image]]></MsgType>"), std::string::npos);
  EXPECT_TRUE(kfTexts(d, "u-locev").empty());
}

// Both bodies lack an encrypted message: one is well-formed XML with plain fields, the other is no
// XML at all. The answer is still a 200 with an empty body, and the reason appears in the log
// alone.
TEST_F(ConversationTest, UnusableInputIsAnsweredAtOnceWithAnEmptyBody) {
  struct Case {
    std::string name, body;
    std::string logLine;
  } cases[] = {
      {"plain XML", "<xml><ToUserName>a</ToUserName><Content>hi</Content></xml>",
       "Cannot decode Message : \r\n<xml><ToUserName>a</ToUserName><Content>hi</Content></xml>"},
      {"not XML", "hello", "Cannot decode Message : \r\nhello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = testsupport::callbackTarget(d.account, "x", "u");
    auto r = testsupport::httpPost(d.serverURL(target), c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_TRUE(testsupport::waitUntil([&] {
      auto log = d.server->log();
      // The second search starts where the first one matched, so the error has to follow the
      // message it belongs to.
      auto at = log.find(c.logLine);
      return at != std::string::npos &&
             log.find("Error:  Invalid Input \n", at) != std::string::npos;
    })) << d.server->log();
  }
  // A type in the wrong letter case is no known type.
  auto r = d.postMessage("u-case", "Text", cdata("Content", "hi"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(testsupport::waitUntil([&] {
    return d.server->log().find("Fatal: unknown incoming message typeText\n") != std::string::npos;
  }));
  // This absence means something only because the wait above has seen the rejection in the log;
  // checked earlier, it could pass before the message was handled.
  EXPECT_EQ(d.server->log().find("SessionMgr : incoming msg u-case"), std::string::npos);
}

// Prepared session and chat-state files, as a procedure leaves them.
class ProcedureTest : public ConversationTest {
 protected:
  // Writes a session that names the procedure and a state file in that procedure's directory, each
  // with its own expiry, so a test can let one run out and keep the other alive. The directories
  // are made from the outside in; a mkdir that fails because the directory exists is ignored,
  // which lets a test call this after the server has made them.
  void prepare(const std::string& user, long sessionExpire, const std::string& stateName,
               long stateExpire) {
    ::mkdir(d.dir.file("sessions").c_str(), 0700);
    ::mkdir(d.dir.file("procedure").c_str(), 0700);
    ::mkdir(d.dir.file("procedure/GetBasicUserInfo").c_str(), 0700);
    testsupport::writeFile(sessionFile(user), "{\"OpenID\":\"" + user +
                                                  "\",\"Procedure\":\"GetBasicUserInfo\","
                                                  "\"CreateAt\":1,\"UpdateAt\":1,\"Expire\":" +
                                                  std::to_string(sessionExpire) +
                                                  ",\"KvPair\":{}}");
    testsupport::writeFile(stateFile(user), stateJson(user, stateName, stateExpire));
  }
  // The saved pair gives the state some content whose loss would show when the file is compared
  // before and after a message.
  std::string stateJson(const std::string& user, const std::string& name, long expire) {
    return "{\"OpenID\":\"" + user + "\",\"Procedure\":\"GetBasicUserInfo\",\"Name\":\"" + name +
           "\",\"Expire\":" + std::to_string(expire) + ",\"Save\":{\"k\":\"v\"}}";
  }
  std::string sessionFile(const std::string& user) {
    return d.dir.file("sessions/" + user + ".json");
  }
  std::string stateFile(const std::string& user) {
    return d.dir.file("procedure/GetBasicUserInfo/" + user + ".json");
  }
  // An hour ahead is far longer than a test takes, so the entry cannot run out halfway through;
  // ten seconds back is already over when the server reads it.
  long future() { return std::time(nullptr) + 3600; }
  long past() { return std::time(nullptr) - 10; }
};

TEST_F(ProcedureTest, InsideALiveProcedureTheReplyIsEmptyAndTheStateIsKept) {
  prepare("p1", future(), "AskName", future());
  // Kept as raw text for the comparison below.
  std::string before = testsupport::readFile(stateFile("p1"));
  auto reply = exchange("p1", "text", cdata("Content", "王更新"));
  EXPECT_EQ(reply.xml, "");
  EXPECT_TRUE(kfTexts(d, "p1").empty());
  // The session is finished after the reply has gone out, so the files are looked at only once the
  // log shows its end.
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return d.server->log().find("destroy session p1") != std::string::npos; }));
  // Compared byte for byte: if the server writes the state again, it has to reproduce the same
  // fields, order and spacing.
  EXPECT_EQ(testsupport::readFile(stateFile("p1")), before);
  // The text was not run as a command either, which an echo in the log would reveal.
  EXPECT_EQ(d.server->log().find("echoCommand"), std::string::npos);
}

TEST_F(ProcedureTest, ADeleteStateEndsTheProcedureAfterTheReply) {
  // Both expiries lie in the future, so it is the state's name "delete" that ends the procedure
  // and not its age.
  prepare("p2", future(), "delete", future());
  auto reply = exchange("p2", "text", cdata("Content", "hi"));
  EXPECT_EQ(reply.xml, "");
  // Cleaning up follows the reply, so the test waits for the log line before it looks for the
  // file.
  EXPECT_TRUE(testsupport::waitUntil([&] {
    return d.server->log().find("Clearing [p2] @ [GetBasicUserInfo]") != std::string::npos;
  }));
  EXPECT_FALSE(testsupport::fileExists(stateFile("p2")));
}

TEST_F(ProcedureTest, AnExpiredSessionIsHandledAsACommandAndLeavesTheStateFile) {
  // Only the session has run out; the state would still be valid on its own.
  prepare("p3", past(), "AskName", future());
  auto reply = exchange("p3", "text", cdata("Content", "hi"));
  EXPECT_EQ(withoutTime(reply.xml), textReplyXml("p3", "hi" + kHint));
  // The empty brackets show that no procedure was known when clearing. The name came from the
  // expired session, so the state file under GetBasicUserInfo is not touched.
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return d.server->log().find("Clearing [p3] @ []") != std::string::npos; }));
  EXPECT_TRUE(testsupport::fileExists(stateFile("p3")));
}

TEST_F(ProcedureTest, AnExpiredStateIsHandledAsACommandAndRemoved) {
  // The reverse of the test before: the session is valid and leads to the procedure, but the state
  // found there has run out.
  prepare("p4", future(), "AskName", past());
  auto reply = exchange("p4", "text", cdata("Content", "hi"));
  // The echo with the hint shows that the message was handled as an ordinary command although the
  // session still names a procedure.
  EXPECT_EQ(withoutTime(reply.xml), textReplyXml("p4", "hi" + kHint));
  EXPECT_TRUE(testsupport::waitUntil([&] {
    return d.server->log().find("Clearing [p4] @ [GetBasicUserInfo]") != std::string::npos;
  }));
  EXPECT_FALSE(testsupport::fileExists(stateFile("p4")));
  // The live session that names a procedure is written back.
  EXPECT_TRUE(testsupport::fileExists(sessionFile("p4")));
}

// A session file put in place while the server runs (an operator, or another instance on the
// same directory) is read by the next message, and one taken away is no longer.
TEST_F(ProcedureTest, SessionFilesAddedAndRemovedWhileServingAreSeen) {
  // A message without any files first, to show that the server answers normally and has already
  // dealt with this user before the files appear.
  auto first = exchange("lvs", "text", cdata("Content", "hi"));
  EXPECT_EQ(withoutTime(first.xml), textReplyXml("lvs", "hi" + kHint));
  // Wait for the end of this session, so that its cleanup cannot touch the files prepared next.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return d.server->log().find("destroy session lvs") != std::string::npos; }));

  prepare("lvs", future(), "AskName", future());
  auto inside = exchange("lvs", "text", cdata("Content", "hi"));
  EXPECT_EQ(inside.xml, "");  // inside the live procedure: the message is not looked at
  // The live session is written back after the reply; remove it once that is done.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return testsupport::countOf(d.server->log(), "destroy session lvs") == 2; }));
  // Two messages have been handled but there is only one write: the first session belonged to no
  // procedure and was not saved.
  EXPECT_EQ(testsupport::countOf(d.server->log(), "write session to sessions/lvs.json"), 1u);

  std::filesystem::remove(sessionFile("lvs"));
  auto after = exchange("lvs", "text", cdata("Content", "hi"));
  // The echo is back, so the server went by the missing file and not by a remembered session.
  EXPECT_EQ(withoutTime(after.xml), textReplyXml("lvs", "hi" + kHint));
}

// The store's directories are remembered once made; an operator who removes them while the
// server runs gets them made again on the next message, with the same log lines as the first
// time.
TEST_F(ConversationTest, StoreDirectoriesRemovedWhileServingAreMadeAgain) {
  exchange("dir-a", "text", cdata("Content", "hi"));
  // The directories may be removed only after the first session is finished; otherwise its cleanup
  // could still be using them.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return d.server->log().find("destroy session dir-a") != std::string::npos; }));
  EXPECT_EQ(testsupport::countOf(d.server->log(), "Creating path [sessions]"), 1u);
  EXPECT_EQ(testsupport::countOf(d.server->log(), "Creating path [procedure]"), 1u);

  std::filesystem::remove_all(d.dir.file("sessions"));
  std::filesystem::remove_all(d.dir.file("procedure"));
  exchange("dir-b", "text", cdata("Content", "hi"));
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return d.server->log().find("destroy session dir-b") != std::string::npos; }));
  // The log keeps growing, so 2 means one line from the first message and one from the second.
  EXPECT_EQ(testsupport::countOf(d.server->log(), "Creating path [sessions]"), 2u);
  EXPECT_EQ(testsupport::countOf(d.server->log(), "Creating path [procedure]"), 2u);
  for (const char* dir : {"sessions", "procedure"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.dir.file(dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    // The mask drops the file-type bits and leaves the permissions: full access for the owner,
    // none for others.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

// A state file an operator puts at the procedure directory's own level while the server runs
// is seen by the next message, and one taken away is no longer.
TEST_F(ConversationTest, StateFilesAddedAndRemovedWhileServingAreSeen) {
  // An ordinary echo first, so that the empty reply further down can be put down to the state
  // file.
  auto first = exchange("lvl", "text", cdata("Content", "hi"));
  EXPECT_EQ(withoutTime(first.xml), textReplyXml("lvl", "hi" + kHint));
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return d.server->log().find("destroy session lvl") != std::string::npos; }));

  // The file lies directly in the procedure directory, which goes with the empty procedure name
  // inside it. No session file is written, so the state alone has to be enough to change the
  // reply.
  const std::string state = d.dir.file("procedure/lvl.json");
  testsupport::writeFile(state,
                         "{\"OpenID\":\"lvl\",\"Procedure\":\"\",\"Name\":\"AskName\","
                         "\"Expire\":" +
                             std::to_string(std::time(nullptr) + 3600) + ",\"Save\":null}");
  auto inside = exchange("lvl", "text", cdata("Content", "hi"));
  EXPECT_EQ(inside.xml, "");  // a live state: the message is not looked at
  // The live state is written back after the reply; remove it once that is done.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return testsupport::countOf(d.server->log(), "destroy session lvl") == 2; }));

  std::filesystem::remove(state);
  // Without the file, the same text is echoed again.
  auto after = exchange("lvl", "text", cdata("Content", "hi"));
  EXPECT_EQ(withoutTime(after.xml), textReplyXml("lvl", "hi" + kHint));
}

// Many followers at once, several messages each: every reply belongs to its own message and
// each follower's replies come in the order of their messages.
TEST_F(ConversationTest, ManyFollowersInParallelEachInOrder) {
  // 24 followers with 6 messages each make 144 exchanges.
  constexpr int kFollowers = 24, kMessages = 6;
  std::vector<std::thread> threads;
  threads.reserve(kFollowers);
  // Sized before the threads start, so each thread appends to its own inner vector only; growing
  // the outer one while they run would be a data race.
  std::vector<std::vector<std::string>> got(kFollowers);
  for (int f = 0; f < kFollowers; ++f) {
    // `f` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, f] {
      for (int m = 0; m < kMessages; ++m) {
        std::string user = "par-" + std::to_string(f);
        // Each thread waits for an answer before it posts again, so the messages of one follower
        // are in order while the followers overlap.
        auto r = d.postMessage(user, "text", cdata("Content", user + "#" + std::to_string(m)));
        got[f].push_back(withoutTime(testsupport::openReply(d.account, r.body).xml));
      }
    });
  }
  // The results are read only after all threads have ended, so they need no lock.
  for (auto& t : threads) t.join();
  for (int f = 0; f < kFollowers; ++f) {
    std::string user = "par-" + std::to_string(f);
    for (int m = 0; m < kMessages; ++m) {
      // The text names both the follower and the number of the message, so a reply that went to
      // the wrong request shows at once: got[3][2] has to echo "par-3#2".
      EXPECT_EQ(got[f][m], textReplyXml(user, user + "#" + std::to_string(m) + kHint));
    }
  }
}

TEST_F(ConversationTest, ASlowCustomerServiceSendDelaysOnlyItsOwnFollower) {
  // Four seconds leave room for the whole exchange with the other follower while the first send is
  // still open.
  d.mockBehaviour(R"({"delay_ms":{"/cgi-bin/message/custom/send":4000}})");
  // launch::async makes the request start at once; a deferred one would not run until get(), and
  // the wait below would not see its send.
  auto slow = std::async(std::launch::async, [&] {
    return d.postMessage("slow-user", "text", cdata("Content", "转接"));
  });
  // Wait until the slow follower's send has reached the mock, then talk as another follower.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    for (const auto& t : mockTargets(d)) {
      if (t.find("/cgi-bin/message/custom/send") == 0) return true;
    }
    return false;
  }));
  auto fast = d.postMessage("fast-user", "text", cdata("Content", "quick"));
  EXPECT_EQ(withoutTime(testsupport::openReply(d.account, fast.body).xml),
            textReplyXml("fast-user", "quick" + kHint));
  // Waiting zero milliseconds only asks for the state: `timeout` means that the slow request is
  // still running, so the fast one really was answered in the meantime.
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the slow follower was answered before its send finished";
  // The delay must not cost the slow follower the reply: it comes late but complete.
  auto slowReply = slow.get();
  EXPECT_EQ(withoutTime(testsupport::openReply(d.account, slowReply.body).xml),
            textReplyXml("slow-user", "转接" + kHint));
}

TEST_F(ConversationTest, MoreThanFiftyPendingMessagesOfOneFollowerAreAllAnswered) {
  // The first message holds the follower's worker on a slow send while 70 more queue up.
  d.mockBehaviour(R"({"delay_ms":{"/cgi-bin/message/custom/send":1500}})");
  // Twenty more than the fifty in the test's name, so that limit is passed even if a few messages
  // arrive late.
  constexpr int kPending = 70;
  auto first = std::async(std::launch::async,
                          [&] { return d.postMessage("busy", "text", cdata("Content", "转接")); });
  // The others are sent only once the worker has started, so that the keyword message is the one
  // holding it up.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return d.server->log().find("start job worker...") != std::string::npos; }));
  std::vector<std::future<HttpResponse>> rest;
  rest.reserve(kPending);
  for (int i = 0; i < kPending; ++i) {
    // Each message is posted from its own thread because a post blocks until its reply, and all of
    // them have to be waiting together. `i` is captured by value for the same reason as a thread's
    // index.
    rest.push_back(std::async(std::launch::async, [&, i] {
      return d.postMessage("busy", "text", cdata("Content", "m" + std::to_string(i)));
    }));
  }
  EXPECT_EQ(first.get().status, 200);
  // The posts may arrive in any order, so each reply is checked against the text of its own
  // request and not against a position in the queue.
  for (int i = 0; i < kPending; ++i) {
    auto r = rest[i].get();
    EXPECT_EQ(withoutTime(testsupport::openReply(d.account, r.body).xml),
              textReplyXml("busy", "m" + std::to_string(i) + kHint));
  }
}

TEST_F(ConversationTest, AClientThatGoesAwayDoesNotHoldUpTheFollowersNextMessage) {
  // The first message's send takes a second, five times as long as its client is willing to wait.
  d.mockBehaviour(R"({"delay_ms":{"/cgi-bin/message/custom/send":1000}})");
  std::string encrypt;
  // Built by hand instead of through postMessage(), because the request needs a time-out of its
  // own. envelopeBody() fills in `encrypt`, which the callback target below needs, so it has to be
  // called first.
  std::string body = testsupport::envelopeBody(
      testsupport::messageXml("gone", d.account.publicAccountID, "text", cdata("Content", "转接")),
      encrypt);
  testsupport::HttpRequest request;
  request.method = "POST";
  request.url = d.serverURL(testsupport::callbackTarget(d.account, encrypt, "gone"));
  request.body = body;
  request.timeoutMs = 200;  // gives up long before the reply is ready
  // Status 0 means that no answer arrived before the time-out.
  EXPECT_EQ(testsupport::http(request).status, 0);
  // Sent while the first message may still be at work. It has to get the reply to its own text and
  // not the one the departed client left behind.
  auto next = d.postMessage("gone", "text", cdata("Content", "still here"));
  EXPECT_EQ(withoutTime(testsupport::openReply(d.account, next.body).xml),
            textReplyXml("gone", "still here" + kHint));
}

}  // namespace
