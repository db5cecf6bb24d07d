/*
 * Runs the echo replies against a fixed account and checks both what the user would receive and
 * which outside calls are made on the way. Each case builds an InWechatMsg, runs echoCommand() or
 * echoEvents() to completion with base::runAwaitable(), and inspects the resulting state and,
 * nearly everywhere, the processed flag. Text replies arrive encrypted, so they pass through
 * decryptedText() before their XML is searched, while picture, voice and video replies are
 * searched as they are. Where the outside calls matter, RecordingEffects stands in for sending and
 * map upload and keeps them in one ordered list.
 */
#include "reply/echo_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/run_awaitable.hpp"
#include "config/config.hpp"
#include "message/message_encrypt.hpp"

namespace reply {
namespace {

// Gives each test a fresh Settings with recognisable values, so an expected address or media id
// can be written out in full. The same account is used to build a reply and to decrypt it.
class EchoServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This is global configuration, not a member, and it is assigned before getAesEncryptKey() is
    // called for the account below.
    config::APIConfig.EncodingAESKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
    settings_.account = {"wx00541c03ea00644f", config::getAesEncryptKey(), "pamtest", "gh_account"};
    settings_.staticMapBase = "https://maps.example";
    settings_.mapPageBase = "http://pages.example";
    settings_.cannedVideoMediaID = "CANNED-video-id";
  }
  Settings settings_;

  // The text inside a signed text reply, or "" when the reply is not one.
  std::string decryptedText(const std::string& reply) const {
    auto start = reply.find("<Encrypt>");
    auto end = reply.find("</Encrypt>");
    // A reply lacking either tag gives "", which the table test uses to tell a text reply from the
    // other kinds.
    if (start == std::string::npos || end == std::string::npos) return {};
    // 9 is the length of "<Encrypt>". With start 5 and end 20, the text taken begins at 14 and is
    // 6 bytes long.
    return message::decode(reply.substr(start + 9, end - start - 9), settings_.account);
  }

  // Sets only the sender, the type and the body. The type and the body are independent here, so a
  // test can pair any type name with any body.
  static message::InWechatMsg messageFrom(const std::string& user, const std::string& type,
                                          message::MsgBody body) {
    message::InWechatMsg v;
    v.header.FromUserName = user;
    v.header.MsgType = type;
    v.body = std::move(body);
    return v;
  }
};

// Records every outside call, in order; the map upload answers with a media id naming the point.
struct RecordingEffects {
  std::vector<std::string> calls;
  // Both lambdas capture `this`, so the recorder must outlive the Effects it returns and every
  // coroutine started from them.
  Effects effects() {
    return {
        [this](const std::string& openID, const std::string& text) -> boost::asio::awaitable<void> {
          calls.push_back("send " + openID + ": " + text);
          co_return;
        },
        [this](double lat, double lng) -> boost::asio::awaitable<std::string> {
          // std::to_string writes six decimals, so 0.5 and -1 become "0.500000,-1.000000", the
          // form the expected calls use.
          std::string point = std::to_string(lat) + "," + std::to_string(lng);
          calls.push_back("map " + point);
          // Since the point is part of the media id, a reply showing it proves that the upload's
          // result reached the reply.
          co_return "MAP(" + point + ")";
        }};
  }
};

// The text between "<tag><![CDATA[" and "]]></tag>", or "?" when there is none.
std::string cdataOf(const std::string& xml, const std::string& tag) {
  // Only the first such element is looked at. An element that is present but empty gives "", which
  // keeps it distinct from the "?" of an absent one.
  const std::string open = "<" + tag + "><![CDATA[", close = "]]></" + tag + ">";
  auto start = xml.find(open);
  if (start == std::string::npos) return "?";
  start += open.size();
  auto end = xml.find(close, start);
  return end == std::string::npos ? "?" : xml.substr(start, end - start);
}

message::EventMsg event(const std::string& name) {
  message::EventMsg e;
  e.Event = name;
  return e;
}

// Walks one table through echoCommand() and compares the reply, the processed flag, the OpenID and
// the full list of outside calls. Replies are first reduced to a short form, so that encrypted and
// plain ones can share a column.
TEST_F(EchoServerTest, EveryKindAndEventRowGetsItsReplyAndItsOutsideCallsInOrder) {
  // The variants named for something absent leave that field at its default. `capital` and `small`
  // differ from known event names only in letter case and must be treated as unknown.
  message::EventMsg subscribe = event("subscribe"), subscribeNoKey = event("subscribe"),
                    scan = event("SCAN"), click = event("CLICK"), view = event("VIEW"),
                    unsubscribe = event("unsubscribe"), location = event("LOCATION"),
                    create = event("kf_create_session"), close = event("kf_close_session"),
                    closeNoType = event("kf_close_session"), waitmsg = event("scancode_waitmsg"),
                    pics = event("pic_photo_or_album"), noPics = event("pic_photo_or_album"),
                    capital = event("Subscribe"), small = event("location");
  subscribe.EventKey = "qrscene_1";
  scan.EventKey = "scan-key";
  click.EventKey = "MENU_1";
  view.EventKey = "http://view.example";
  unsubscribe.EventKey = "bye";
  location.Latitude = 0.5;
  location.Longitude = -1;
  create.KfAccount = "agent@acct";
  close.KfAccount = "agent@acct";
  close.CloseType = "ClosedByClient";
  closeNoType.KfAccount = "agent@acct";
  waitmsg.ScanCodeInfo = {"qrcode", "R1"};
  pics.SendPicsInfo.Count = 2;
  pics.SendPicsInfo.PicList.Item = {{"md5a"}, {"md5b"}};
  noPics.SendPicsInfo.Count = 0;
  capital.EventKey = "k";

  // Latitude and longitude follow this prefix joined by "+", so the point 0.5, -1 ends in
  // "0.500000+-1.000000".
  const std::string mapPage = "http://pages.example/maps?z=12&t=m&q=loc:";
  struct Case {
    std::string name, openID;
    message::MsgBody body;
    std::string reply;  // "text: <content>", "<kind>: <media id>", "video: id|title|description"
    bool processed;
    std::vector<std::string> calls;  // the outside calls of echoCommand, in order
  } cases[] = {
      {"text", "u", message::TextMsg{"hello", 1}, "text: hello" + std::string(kTextHint), true, {}},
      {"hand-over keyword",
       "u",
       message::TextMsg{"转接", 1},
       "text: 转接" + std::string(kTextHint),
       false,
       {}},
      {"keyword and more",
       "u",
       message::TextMsg{"转接 ", 1},
       "text: 转接 " + std::string(kTextHint),
       true,
       {}},
      {"image", "u", message::PicMsg{"http://p", "PIC", 1}, "image: PIC", true, {}},
      {"voice",
       "u",
       message::VoiceMsg{"VOICE", "amr", 1, "你好"},
       "voice: VOICE",
       true,
       {"send u: 翻译结果:你好"}},
      {"voice unrecognised",
       "u",
       message::VoiceMsg{"VOICE", "amr", 1, ""},
       "voice: VOICE",
       true,
       {"send u: 翻译结果:"}},
      {"video",
       "u",
       message::VideoMsg{"VID", "TH", 1},
       "video: CANNED-video-id|航拍春日青岚园|VID",
       true,
       {}},
      {"short video",
       "u",
       message::ShortVideoMsg{"VID", "TH", 1},
       "video: CANNED-video-id|航拍春日青岚园|VID",
       true,
       {}},
      {"location",
       "u",
       message::LocationMsg{0.5, -1, 15, "here", 1},
       "image: MAP(0.500000,-1.000000)",
       true,
       {"map 0.500000,-1.000000", "send u: " + mapPage + "0.500000+-1.000000"}},
      {"link",
       "u",
       message::LinkMsg{"T1", "D1", "http://link.example/a", 1},
       "text: http://link.example/a",
       true,
       {"send u: T1D1"}},
      {"link without address", "u", message::LinkMsg{"T1", "", "", 1}, "", true, {"send u: T1"}},
      {"empty body", "u", std::monostate{}, "text: text message", true, {}},
      {"text without OpenID", "", message::TextMsg{"hi", 1}, "", false, {}},
      {"image without OpenID", "", message::PicMsg{"", "PIC", 1}, "image: PIC", false, {}},
      {"voice without OpenID",
       "",
       message::VoiceMsg{"VOICE", "amr", 1, "x"},
       "voice: VOICE",
       false,
       {"send : 翻译结果:x"}},
      {"link without OpenID",
       "",
       message::LinkMsg{"T", "D", "http://l", 1},
       "",
       false,
       {"send : TD"}},
      {"empty body without OpenID", "", std::monostate{}, "", false, {}},
      {"subscribe", "u", subscribe, "text: qrscene_1", true, {}},
      {"subscribe without key", "u", subscribeNoKey, "", true, {}},
      {"unsubscribe", "u", unsubscribe, "text: bye", true, {}},
      {"SCAN", "u", scan, "text: scan-key", true, {}},
      {"CLICK", "u", click, "text: MENU_1", true, {}},
      {"VIEW", "u", view, "text: http://view.example", true, {}},
      {"LOCATION",
       "u",
       location,
       "image: MAP(0.500000,-1.000000)",
       true,
       {"map 0.500000,-1.000000"}},
      {"kf_create_session", "u", create, "", true, {"send u: agent@acct"}},
      {"kf_close_session",
       "u",
       close,
       "",
       true,
       {"send u: agent@acct\n close type =ClosedByClient"}},
      {"kf_close_session without type",
       "u",
       closeNoType,
       "",
       true,
       {"send u: agent@acct\n close type ="}},
      {"scancode_waitmsg", "u", waitmsg, "", true, {"send u: ScanResult =R1, ScanType=qrcode"}},
      {"pic_photo_or_album",
       "u",
       pics,
       "",
       true,
       {"send u: md5a", "send u: md5b", "send u: Count = 2 "}},
      {"pic_photo_or_album without pictures", "u", noPics, "", true, {"send u: Count = 0 "}},
      {"unknown event", "u", capital, "text:  unknown event:Subscribe", true, {}},
      {"event in other letter case", "u", small, "text:  unknown event:location", true, {}},
      {"subscribe without OpenID", "", subscribe, "", true, {}},
      {"kf_create_session without OpenID", "", create, "", true, {"send : agent@acct"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The type "any" names no real kind, so each row's reply can only follow from the kind of its
    // body.
    message::InWechatMsg in = messageFrom(c.openID, "any", c.body);
    // A new recorder for each row keeps the calls of one row out of the next.
    RecordingEffects recorder;
    auto [state, processed] =
        base::runAwaitable(echoCommand(c.openID, in, settings_, recorder.effects()));

    std::string reply;
    if (!state.response.empty()) {
      std::string xml = decryptedText(state.response);
      // Decrypted text means a text reply, of which only the content is compared. Otherwise the
      // raw XML is read, and its own MsgType names the kind.
      if (!xml.empty()) {
        reply = "text: " + cdataOf(xml, "Content");
      } else {
        xml = state.response;
        std::string kind = cdataOf(xml, "MsgType");
        reply = kind + ": " + cdataOf(xml, "MediaId");
        // Title and description are compared for videos only. A VideoMsg with id "VID" gives
        // "video: CANNED-video-id|航拍春日青岚园|VID", the received id standing as the description.
        if (kind == "video")
          reply += "|" + cdataOf(xml, "Title") + "|" + cdataOf(xml, "Description");
      }
      // Checked only when there is a reply. For the picture and voice rows without an OpenID, the
      // addressee must be present and empty.
      EXPECT_EQ(cdataOf(xml, "ToUserName"), c.openID);
    }
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(processed, c.processed);
    EXPECT_EQ(state.OpenID, c.openID);
    // Comparing whole lists catches a missing, extra or reordered call, such as a location's link
    // being sent before its map is uploaded.
    EXPECT_EQ(recorder.calls, c.calls);
  }
}

// The two addresses join the coordinates differently, by a comma for the static map and by "+" for
// the map page. Both pad to six decimals, so 31.2304 is printed as 31.230400.
TEST_F(EchoServerTest, MapAddressesPrintSixDecimals) {
  EXPECT_EQ(staticMapURL(0.5, -1, settings_),
            "https://maps.example/maps/api/staticmap?center=0.500000,-1.000000"
            "&markers=color:red|label:S|0.500000,-1.000000&zoom=17&size=1280x2014");
  EXPECT_EQ(location2URL(31.2304, 121.4737, settings_),
            "http://pages.example/maps?z=12&t=m&q=loc:31.230400+121.473700");
}

// The keyword counts only when it is the whole content: with one trailing space the message is
// processed as usual. Empty text is still answered, with the hint alone.
TEST_F(EchoServerTest, TextIsEchoedWithTheHintAndTheKeywordIsNotProcessed) {
  struct Case {
    std::string content;
    bool processed;
  } cases[] = {{"hello", true}, {"转接", false}, {"转接 ", true}, {"", true}};
  for (const auto& c : cases) {
    // No effects are passed, so echoCommand() runs with its default for them.
    auto [state, processed] = base::runAwaitable(echoCommand(
        "user1", messageFrom("user1", "text", message::TextMsg{c.content, 1}), settings_));
    EXPECT_EQ(processed, c.processed) << c.content;
    std::string xml = decryptedText(state.response);
    // The hint is spelled out here instead of taken from kTextHint, so a change to its wording or
    // its two leading line breaks fails this test.
    EXPECT_NE(xml.find("<Content><![CDATA[" + c.content +
                       "\n\n关键词 [转接] 将后续信息都转接到 客服]]></Content>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<ToUserName><![CDATA[user1]]></ToUserName>"), std::string::npos);
    EXPECT_EQ(state.OpenID, "user1");
  }
}

TEST_F(EchoServerTest, MediaComesBackAndVideosGetTheCannedVideo) {
  auto [pic, picDone] = base::runAwaitable(echoCommand(
      "u", messageFrom("u", "image", message::PicMsg{"http://p", "MEDIA1", 1}), settings_));
  EXPECT_TRUE(picDone);
  // The elements are matched as one string, line breaks included, so their order and layout are
  // checked along with the media id.
  EXPECT_NE(
      pic.response.find(
          "<MsgType><![CDATA[image]]></MsgType>\n<Image>\n<MediaId><![CDATA[MEDIA1]]></MediaId>"),
      std::string::npos);
  // The braced list keeps both bodies alive for the whole loop, which makes the reference valid.
  // Both go out under the type "video", and both must get the same reply.
  for (const message::MsgBody& body :
       {message::MsgBody{message::VideoMsg{"VID", "THUMB", 1}},
        message::MsgBody{message::ShortVideoMsg{"VID", "THUMB", 1}}}) {
    auto [video, done] =
        base::runAwaitable(echoCommand("u", messageFrom("u", "video", body), settings_));
    EXPECT_TRUE(done);
    EXPECT_NE(video.response.find("<MediaId><![CDATA[CANNED-video-id]]></MediaId>\n"
                                  "<Title><![CDATA[航拍春日青岚园]]></Title>\n"
                                  "<Description><![CDATA[VID]]></Description>"),
              std::string::npos)
        << video.response;
  }
}

// Without an OpenID, text gets no reply at all, a picture reply is still built, and neither counts
// as processed. An event gets no reply either, yet does count.
TEST_F(EchoServerTest, NoOpenIDMeansNotProcessedExceptForEvents) {
  auto [text, textDone] = base::runAwaitable(
      echoCommand("", messageFrom("", "text", message::TextMsg{"hi", 1}), settings_));
  EXPECT_FALSE(textDone);
  EXPECT_EQ(text.response, "");
  auto [pic, picDone] = base::runAwaitable(
      echoCommand("", messageFrom("", "image", message::PicMsg{"", "M", 1}), settings_));
  EXPECT_FALSE(picDone);
  EXPECT_NE(pic.response.find("<MediaId><![CDATA[M]]></MediaId>"), std::string::npos);
  message::EventMsg subscribe;
  subscribe.Event = "subscribe";
  subscribe.EventKey = "key";
  auto [event, eventDone] =
      base::runAwaitable(echoCommand("", messageFrom("", "event", subscribe), settings_));
  EXPECT_TRUE(eventDone);
  EXPECT_EQ(event.response, "");
}

// Calls echoEvents() directly, without the dispatch in echoCommand(). Event names are compared
// with their letter case, and the expected text for an unknown one begins with a space.
TEST_F(EchoServerTest, TextEventsReplyWithTheirKeyAndUnknownEventsNameThemselves) {
  struct Case {
    std::string event, key, expected;
  } cases[] = {
      {"subscribe", "qrscene_1", "qrscene_1"},
      {"SCAN", "k", "k"},
      {"CLICK", "menu", "menu"},
      {"VIEW", "http://v", "http://v"},
      {"unsubscribe", "", ""},
      {"Subscribe", "k", " unknown event:Subscribe"},
      {"location", "", " unknown event:location"},
  };
  for (const auto& c : cases) {
    message::EventMsg e;
    e.Event = c.event;
    e.EventKey = c.key;
    auto [state, done] =
        base::runAwaitable(echoEvents("u", messageFrom("u", "event", e), settings_));
    EXPECT_TRUE(done);
    std::string xml = decryptedText(state.response);
    // An event with an empty key must leave the response itself empty. Checking only the decrypted
    // text would not do, since that is also "" for a reply of another kind.
    if (c.expected.empty()) {
      EXPECT_EQ(state.response, "") << c.event;
    } else {
      EXPECT_NE(xml.find("<Content><![CDATA[" + c.expected + "]]></Content>"), std::string::npos)
          << c.event << ": " << xml;
    }
  }
}

}  // namespace
}  // namespace reply
