#include "reply/echo_server.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "message/message_encrypt.hpp"

namespace reply {
namespace {

class EchoServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::APIConfig.Token = "pamtest";
    config::APIConfig.EncodingAESKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
    config::APIConfig.Appid = "wxb11529c136998cb6";
    config::APIConfig.PublicAccountID = "gh_account";
    config::Deploy.StaticMapBase = "https://maps.example";
    config::Deploy.MapPageBase = "http://pages.example";
    config::Deploy.CannedVideoMediaID = "CANNED-video-id";
  }

  // The text inside a signed text reply, or "" when the reply is not one.
  static std::string decryptedText(const std::string& reply) {
    auto start = reply.find("<Encrypt>");
    auto end = reply.find("</Encrypt>");
    if (start == std::string::npos || end == std::string::npos) return {};
    return message::Decode(reply.substr(start + 9, end - start - 9));
  }

  static message::InWechatMsg messageFrom(const std::string& user, const std::string& type,
                                          message::MsgBody body) {
    message::InWechatMsg v;
    v.header.FromUserName = user;
    v.header.MsgType = type;
    v.body = std::move(body);
    return v;
  }
};

TEST_F(EchoServerTest, MapAddressesPrintSixDecimals) {
  EXPECT_EQ(staticMapURL(0.5, -1),
            "https://maps.example/maps/api/staticmap?center=0.500000,-1.000000"
            "&markers=color:red|label:S|0.500000,-1.000000&zoom=17&size=1280x2014");
  EXPECT_EQ(location2URL(31.2304, 121.4737),
            "http://pages.example/maps?z=12&t=m&q=loc:31.230400+121.473700");
}

TEST_F(EchoServerTest, TextIsEchoedWithTheHintAndTheKeywordIsNotProcessed) {
  struct Case {
    std::string content;
    bool processed;
  } cases[] = {{"hello", true}, {"转接", false}, {"转接 ", true}, {"", true}};
  for (const auto& c : cases) {
    auto [state, processed] =
        echoCommand("user1", messageFrom("user1", "text", message::TextMsg{c.content, 1}));
    EXPECT_EQ(processed, c.processed) << c.content;
    std::string xml = decryptedText(state.response);
    EXPECT_NE(xml.find("<Content><![CDATA[" + c.content +
                       "\n\n关键词 [转接] 将后续信息都转接到 客服]]></Content>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<ToUserName><![CDATA[user1]]></ToUserName>"), std::string::npos);
    EXPECT_EQ(state.OpenID, "user1");
  }
}

TEST_F(EchoServerTest, MediaComesBackAndVideosGetTheCannedVideo) {
  auto [pic, picDone] =
      echoCommand("u", messageFrom("u", "image", message::PicMsg{"http://p", "MEDIA1", 1}));
  EXPECT_TRUE(picDone);
  EXPECT_NE(
      pic.response.find(
          "<MsgType><![CDATA[image]]></MsgType>\n<Image>\n<MediaId><![CDATA[MEDIA1]]></MediaId>"),
      std::string::npos);
  for (const message::MsgBody& body :
       {message::MsgBody{message::VideoMsg{"VID", "THUMB", 1}},
        message::MsgBody{message::ShortVideoMsg{"VID", "THUMB", 1}}}) {
    auto [video, done] = echoCommand("u", messageFrom("u", "video", body));
    EXPECT_TRUE(done);
    EXPECT_NE(video.response.find("<MediaId><![CDATA[CANNED-video-id]]></MediaId>\n"
                                  "<Title><![CDATA[航拍春日青岚园]]></Title>\n"
                                  "<Description><![CDATA[VID]]></Description>"),
              std::string::npos)
        << video.response;
  }
}

TEST_F(EchoServerTest, NoOpenIDMeansNotProcessedExceptForEvents) {
  auto [text, textDone] = echoCommand("", messageFrom("", "text", message::TextMsg{"hi", 1}));
  EXPECT_FALSE(textDone);
  EXPECT_EQ(text.response, "");
  auto [pic, picDone] = echoCommand("", messageFrom("", "image", message::PicMsg{"", "M", 1}));
  EXPECT_FALSE(picDone);
  EXPECT_NE(pic.response.find("<MediaId><![CDATA[M]]></MediaId>"), std::string::npos);
  message::EventMsg subscribe;
  subscribe.Event = "subscribe";
  subscribe.EventKey = "key";
  auto [event, eventDone] = echoCommand("", messageFrom("", "event", subscribe));
  EXPECT_TRUE(eventDone);
  EXPECT_EQ(event.response, "");
}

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
    auto [state, done] = echoEvents("u", messageFrom("u", "event", e));
    EXPECT_TRUE(done);
    std::string xml = decryptedText(state.response);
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
