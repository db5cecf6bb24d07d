/*
 * Feeds fixed, cut and malformed documents to the XML readers and to decryptToXML(), and compares
 * what comes back with hand-written values. Many reader tests place a field after a fault and
 * expect it empty while fields that ended earlier keep their values, so the order of elements in
 * each document is part of what is checked. kText is the shared sample: the header, body,
 * truncation, parse-once and encryption tests all use it. The decryption tests share a fixture
 * that prepares the key and app id, then either open a ready-made envelope or make one with
 * encode() first.
 */
#include "message/in_msg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "message/message_encrypt.hpp"

namespace message {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// Documents as the platform sends them.
constexpr char kText[] =
    "<xml><ToUserName><![CDATA[gh_account]]></ToUserName>\n"
    "<FromUserName><![CDATA[oUser123]]></FromUserName>\n"
    "<CreateTime>1348831860</CreateTime>\n"
    "<MsgType><![CDATA[text]]></MsgType>\n"
    "<Content><![CDATA[this is a test]]></Content>\n"
    "<MsgId>1234567890123456</MsgId>\n"
    "</xml>";

// The text goes straight in: XmlDocument's constructor is explicit, so a string literal can only
// select the string_view overload. Content and MsgId in kText are not header fields and are passed
// over.
TEST(ReadCommonHeader, ReadsTheHeaderOfAnyMessage) {
  CommonHeader h = readCommonHeader(kText);
  EXPECT_EQ(h.ToUserName, "gh_account");
  EXPECT_EQ(h.FromUserName, "oUser123");
  EXPECT_EQ(h.CreateTime, 1348831860);
  EXPECT_EQ(h.MsgType, "text");
}

// The caller picks the record by choosing the reader. The video and link samples carry no MsgType
// at all and still fill their records, so the readers do not depend on it.
TEST(ReadBodies, ReadsOneFixturePerKind) {
  TextMsg text = readTextMsg(kText);
  EXPECT_EQ(text.Content, "this is a test");
  EXPECT_EQ(text.MsgId, 1234567890123456);

  PicMsg pic = readPicMsg(
      "<xml><MsgType><![CDATA[image]]></MsgType><PicUrl><![CDATA[http://p/1.jpg]]></PicUrl>"
      "<MediaId><![CDATA[media_1]]></MediaId><MsgId>42</MsgId></xml>");
  EXPECT_EQ(pic.PicUrl, "http://p/1.jpg");
  EXPECT_EQ(pic.MediaId, "media_1");
  EXPECT_EQ(pic.MsgId, 42);

  VoiceMsg voice = readVoiceMsg(
      "<xml><MsgType><![CDATA[voice]]></MsgType><MediaId><![CDATA[v1]]></MediaId>"
      "<Format><![CDATA[amr]]></Format><Recognition><![CDATA[你好]]></Recognition>"
      "<MsgId>-3</MsgId></xml>");
  EXPECT_EQ(voice.MediaId, "v1");
  EXPECT_EQ(voice.Format, "amr");
  EXPECT_EQ(voice.Recognition, "你好");
  // The sign is kept: MsgId is a signed 64-bit number and a negative one does not stop the read.
  EXPECT_EQ(voice.MsgId, -3);

  // One text is read as both video kinds, since the two records have the same fields and only the
  // called reader decides which type results.
  const char* video =
      "<xml><MediaId><![CDATA[m2]]></MediaId><ThumbMediaId><![CDATA[t2]]></ThumbMediaId>"
      "<MsgId>7</MsgId></xml>";
  VideoMsg v = readVideoMsg(video);
  EXPECT_EQ(v.MediaId, "m2");
  EXPECT_EQ(v.ThumbMediaId, "t2");
  EXPECT_EQ(v.MsgId, 7);
  ShortVideoMsg sv = readShortVideoMsg(video);
  EXPECT_EQ(sv.MediaId, "m2");
  EXPECT_EQ(sv.ThumbMediaId, "t2");
  EXPECT_EQ(sv.MsgId, 7);

  LocationMsg loc = readLocationMsg(
      "<xml><MsgType><![CDATA[location]]></MsgType><Location_X>23.134521</Location_X>"
      "<Location_Y>-113.358803</Location_Y><Scale>20</Scale>"
      "<Label><![CDATA[Some place]]></Label><MsgId>9</MsgId></xml>");
  EXPECT_DOUBLE_EQ(loc.Location_X, 23.134521);
  // The negative coordinate shows that the sign and all six decimals survive the conversion.
  EXPECT_DOUBLE_EQ(loc.Location_Y, -113.358803);
  EXPECT_EQ(loc.Scale, 20);
  EXPECT_EQ(loc.Label, "Some place");
  EXPECT_EQ(loc.MsgId, 9);

  LinkMsg link = readLinkMsg(
      "<xml><Title><![CDATA[T]]></Title><Description><![CDATA[D]]></Description>"
      "<Url><![CDATA[http://u]]></Url><MsgId>11</MsgId></xml>");
  EXPECT_EQ(link.Title, "T");
  EXPECT_EQ(link.Description, "D");
  EXPECT_EQ(link.Url, "http://u");
  EXPECT_EQ(link.MsgId, 11);
}

// The nested records are filled by the same exact-name matching as the top level. The capitalised
// <Item> sits between two valid entries, so a match that ignored case would give three entries,
// and one that stopped at the stranger would give one.
TEST(ReadEventMsg, ReadsNestedRecordsAndTheLowerCaseItemList) {
  EventMsg e = readEventMsg(
      "<xml><MsgType><![CDATA[event]]></MsgType><Event><![CDATA[pic_sysphoto]]></Event>"
      "<EventKey><![CDATA[rselfmenu_1_0]]></EventKey><Ticket><![CDATA[tk]]></Ticket>"
      "<Latitude>23.137466</Latitude><Longitude>113.352425</Longitude>"
      "<Precision>119.385040</Precision><KfAccount><![CDATA[kf1@acct]]></KfAccount>"
      "<CloseType><![CDATA[ClientClose]]></CloseType>"
      "<ScanCodeInfo><ScanType><![CDATA[qrcode]]></ScanType>"
      "<ScanResult><![CDATA[1]]></ScanResult></ScanCodeInfo>"
      "<SendPicsInfo><Count>5</Count><PicList>"
      "<item><PicMd5Sum><![CDATA[1b5f7c23b5bf75682a53e7b6d163e185]]></PicMd5Sum></item>"
      "<Item><PicMd5Sum><![CDATA[upper-case, not an entry]]></PicMd5Sum></Item>"
      "<item><PicMd5Sum><![CDATA[second]]></PicMd5Sum></item>"
      "</PicList></SendPicsInfo></xml>");
  EXPECT_EQ(e.Event, "pic_sysphoto");
  EXPECT_EQ(e.EventKey, "rselfmenu_1_0");
  EXPECT_EQ(e.Ticket, "tk");
  EXPECT_DOUBLE_EQ(e.Latitude, 23.137466);
  EXPECT_DOUBLE_EQ(e.Longitude, 113.352425);
  // The document says 119.385040; the trailing zero does not change the value.
  EXPECT_DOUBLE_EQ(e.Precision, 119.38504);
  EXPECT_EQ(e.KfAccount, "kf1@acct");
  EXPECT_EQ(e.CloseType, "ClientClose");
  EXPECT_EQ(e.ScanCodeInfo.ScanType, "qrcode");
  EXPECT_EQ(e.ScanCodeInfo.ScanResult, "1");
  EXPECT_EQ(e.SendPicsInfo.Count, 5);  // read on its own: need not match the list
  // ElementsAre checks the number of entries and their order as well as their text.
  EXPECT_THAT(e.SendPicsInfo.PicList.Item,
              ElementsAre(Field(&PicItem::PicMd5Sum, "1b5f7c23b5bf75682a53e7b6d163e185"),
                          Field(&PicItem::PicMd5Sum, "second")));
}

// The cipher text must arrive with its '+', '/' and '=' intact, because it is base64 that is
// decoded next.
TEST(ReadEncryptedMsg, ReadsTheEnvelope) {
  EncryptedMsg m = readEncryptedMsg(
      "<xml><ToUserName><![CDATA[gh_1]]></ToUserName><Encrypt><![CDATA[abc+/=]]></Encrypt></xml>");
  EXPECT_EQ(m.ToUserName, "gh_1");
  EXPECT_EQ(m.Encrypt, "abc+/=");
}

// Covers three ways text can be altered by accident: trimming blanks at the ends, dropping line
// breaks, and treating markup characters inside CDATA as markup.
TEST(ReadTextMsg, KeepsCdataAndEscapedTextByteForByte) {
  EXPECT_EQ(
      readTextMsg("<xml><Content><![CDATA[ a<b & c\nline two\n\n ]]></Content></xml>").Content,
      " a<b & c\nline two\n\n ");
  // The predefined entities and character references are decoded, unlike declared ones: &lt; gives
  // '<', &amp; gives '&', and &#x4e2d; becomes the three UTF-8 bytes e4 b8 ad.
  EXPECT_EQ(readTextMsg("<xml><Content>x &lt; y &amp;&#x4e2d;</Content></xml>").Content,
            "x < y &\xe4\xb8\xad");
  // Text made only of blanks is content too and must not be dropped as layout between elements.
  EXPECT_EQ(readTextMsg("<xml><Content>   </Content></xml>").Content, "   ");
  // Text and CDATA pieces join; nested elements' text is not part of the field.
  EXPECT_EQ(readTextMsg("<xml><Content>a<![CDATA[b]]><i>x</i>c<!-- z -->d</Content></xml>").Content,
            "abcd");
}

// Each of the three names differs from a real field only in letter case, so none may fill Content
// or MsgId.
TEST(ReadTextMsg, MatchesElementNamesExactly) {
  TextMsg m = readTextMsg("<xml><content>lower</content><MSGID>5</MSGID><MsgID>6</MsgID></xml>");
  EXPECT_EQ(m.Content, "");
  EXPECT_EQ(m.MsgId, 0);
  // Absent elements leave empty and zero; the root's name is not checked.
  TextMsg n = readTextMsg("<root><Other>1</Other></root>");
  EXPECT_EQ(n.Content, "");
  EXPECT_EQ(n.MsgId, 0);
  EXPECT_EQ(readTextMsg("<any><Content>x</Content></any>").Content, "x");
}

// One spelling of an integer. `accepted` says whether reading goes on past it; `value` is the
// expected MsgId, which stays at its default of 0 when the text is refused.
struct NumberCase {
  const char* text;
  bool accepted;
  std::int64_t value;
};

TEST(ReadTextMsg, StopsAtAnIntegerThatIsNotPlainDecimal) {
  // The limits are exact: -9223372036854775808 is accepted although its magnitude does not fit a
  // positive int64, while 9223372036854775808 is one too large and is refused, not clamped. Blanks
  // on either side, fractions, exponents and hex are refused as well, and no leading digits are
  // salvaged: "12a" gives 0, not 12.
  const NumberCase cases[] = {
      {"12", true, 12},
      {"+5", true, 5},
      {"-7", true, -7},
      {"007", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"0x10", false, 0},
      {"+-1", false, 0},
      {"-", false, 0},
      {"12a", false, 0},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Content follows MsgId in the document, so a rejected number leaves it empty too.
    TextMsg m = readTextMsg(std::string("<xml><MsgId>") + c.text +
                            "</MsgId><Content>after</Content></xml>");
    EXPECT_EQ(m.MsgId, c.value);
    EXPECT_EQ(m.Content, c.accepted ? "after" : "");
  }
}

// The same layout as NumberCase, for fields held as double.
struct RealCase {
  const char* text;
  bool accepted;
  double value;
};

TEST(ReadLocationMsg, StopsAtADoubleThatIsNotADecimalLiteral) {
  // Magnitude is treated differently at the two ends: 1e-400 lies below the smallest double and is
  // accepted as 0, while 1e400 lies above the largest and stops the read. The words inf and nan
  // and the hex form 0x1p3 are refused although strtod would take them, and so is a decimal comma.
  const RealCase cases[] = {
      {"23.134521", true, 23.134521},
      {"-1.5e3", true, -1500},
      {"+2", true, 2},
      {".5", true, 0.5},
      {"1.", true, 1},
      {"2E-2", true, 0.02},
      {"1e-400", true, 0},  // too small to hold: zero
      {"1e400", false, 0},
      {"", false, 0},
      {" 1", false, 0},
      {"1,5", false, 0},
      {".", false, 0},
      {"1e", false, 0},
      {"inf", false, 0},
      {"nan", false, 0},
      {"0x1p3", false, 0},
  };
  for (const RealCase& c : cases) {
    SCOPED_TRACE(c.text);
    LocationMsg m = readLocationMsg(std::string("<xml><Location_Y>") + c.text +
                                    "</Location_Y><Label>after</Label></xml>");
    // Zero is the expected value both for a refused text and for 1e-400; the Label check below is
    // what tells the two apart.
    EXPECT_DOUBLE_EQ(m.Location_Y, c.value);
    EXPECT_EQ(m.Label, c.accepted ? "after" : "");
  }
}

TEST(ReadCommonHeader, StopsAtABadCreateTimeInDocumentOrder) {
  // A leading blank, an empty element and a self-closed element all count as a bad number. An
  // empty CreateTime is therefore not the same as an absent one, which would let MsgType be read.
  for (const char* bad :
       {"<CreateTime> 1348831860</CreateTime>", "<CreateTime></CreateTime>", "<CreateTime/>"}) {
    SCOPED_TRACE(bad);
    CommonHeader h = readCommonHeader(std::string("<xml><ToUserName>to</ToUserName>") +
                                      "<FromUserName>from</FromUserName>" + bad +
                                      "<MsgType>text</MsgType></xml>");
    EXPECT_EQ(h.ToUserName, "to");
    EXPECT_EQ(h.FromUserName, "from");
    EXPECT_EQ(h.CreateTime, 0);
    EXPECT_EQ(h.MsgType, "");
  }
  // Document order, not field order: what comes before the bad number is kept.
  CommonHeader h = readCommonHeader(
      "<xml><MsgType>text</MsgType><CreateTime>x</CreateTime><ToUserName>to</ToUserName></xml>");
  EXPECT_EQ(h.MsgType, "text");
  EXPECT_EQ(h.ToUserName, "");
  // A bad number in an element the record does not have is ignored.
  EXPECT_EQ(readTextMsg("<xml><CreateTime>x</CreateTime><Content>c</Content></xml>").Content, "c");
}

// Cut anywhere, a document yields exactly the fields whose elements ended before the cut.
TEST(ReadCommonHeader, KeepsTheFieldsThatEndedBeforeATruncation) {
  const std::string doc = kText;
  // The bound is inclusive, so the loop covers the empty prefix as well as the whole document.
  for (std::size_t n = 0; n <= doc.size(); ++n) {
    std::string prefix = doc.substr(0, n);
    SCOPED_TRACE(prefix);
    // Each end tag occurs once in kText, so finding it in the prefix means that the element is
    // complete. A cut just before the final '>' still counts as not ended.
    auto ended = [&](const char* tag) { return prefix.find(tag) != std::string::npos; };
    CommonHeader h = readCommonHeader(prefix);
    EXPECT_EQ(h.ToUserName, ended("</ToUserName>") ? "gh_account" : "");
    EXPECT_EQ(h.FromUserName, ended("</FromUserName>") ? "oUser123" : "");
    EXPECT_EQ(h.CreateTime, ended("</CreateTime>") ? 1348831860 : 0);
    EXPECT_EQ(h.MsgType, ended("</MsgType>") ? "text" : "");
    TextMsg t = readTextMsg(prefix);
    EXPECT_EQ(t.Content, ended("</Content>") ? "this is a test" : "");
    // A cut among the digits must give 0, not the digits seen so far: "<MsgId>123" is not the
    // number 123.
    EXPECT_EQ(t.MsgId, ended("</MsgId>") ? 1234567890123456 : 0);
  }
}

// One parse serves every reader: the header and the body read from one parsed document are
// those read from its text, for whole and for cut documents alike.
TEST(XmlDocument, OneParsedDocumentServesTheHeaderAndTheBody) {
  const std::string doc = kText;
  // Whole, half and empty. kText is 259 bytes long, so the half is 129 bytes and ends inside
  // </CreateTime>: both user names are there, but the time is still 0.
  for (std::size_t n : {doc.size(), doc.size() / 2, std::size_t{0}}) {
    std::string text = doc.substr(0, n);
    SCOPED_TRACE(text);
    const XmlDocument parsed(text);
    // The length stays the same, so the characters are overwritten in place. A tree holding views
    // into the string would now return runs of 'x'.
    text.assign(text.size(), 'x');  // the document keeps no reference to the text
    CommonHeader fromDoc = readCommonHeader(parsed);
    // The comparison needs a fresh substring because `text` no longer holds the document.
    CommonHeader fromText = readCommonHeader(doc.substr(0, n));
    EXPECT_EQ(fromDoc.ToUserName, fromText.ToUserName);
    EXPECT_EQ(fromDoc.FromUserName, fromText.FromUserName);
    EXPECT_EQ(fromDoc.CreateTime, fromText.CreateTime);
    EXPECT_EQ(fromDoc.MsgType, fromText.MsgType);
    TextMsg body = readTextMsg(parsed);
    EXPECT_EQ(body.Content, readTextMsg(doc.substr(0, n)).Content);
    EXPECT_EQ(body.MsgId, readTextMsg(doc.substr(0, n)).MsgId);
  }
  const XmlDocument whole(kText);
  EXPECT_EQ(readCommonHeader(whole).FromUserName, "oUser123");
  EXPECT_EQ(readTextMsg(whole).Content, "this is a test");
}

TEST(ReadCommonHeader, StopsWhereTheDocumentStopsBeingWellFormed) {
  // The three expected values stand for a field before the fault, one at or near it, and one after
  // it.
  struct Case {
    const char* doc;
    const char* to;
    const char* from;
    const char* type;
  };
  // The faults are a wrong end tag, an unquoted attribute, an unclosed comment, a broken attribute
  // list on an element that is not a field, and an unclosed CDATA section. A fault inside an
  // ignored element still ends the reading, so MsgType after <Other> stays empty.
  const Case cases[] = {
      {"<xml><ToUserName>a</ToUserName><FromUserName>b</Wrong><MsgType>t</MsgType></xml>", "a", "",
       ""},
      {"<xml><ToUserName>a</ToUserName><FromUserName x=1>b</FromUserName></xml>", "a", "", ""},
      {"<xml><ToUserName>a</ToUserName><FromUserName>b</FromUserName><!-- open", "a", "b", ""},
      {"<xml><ToUserName>a</ToUserName><Other q=\"<<\" z></Other><MsgType>t</MsgType></xml>", "a",
       "", ""},
      {"<xml><ToUserName>a</ToUserName><FromUserName><![CDATA[b", "a", "", ""},
      // A fault after the root element has ended changes nothing.
      {"<xml><ToUserName>a</ToUserName><MsgType>t</MsgType></xml></xml><<", "a", "", "t"},
      {"not xml at all", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    CommonHeader h = readCommonHeader(c.doc);
    EXPECT_EQ(h.ToUserName, c.to);
    EXPECT_EQ(h.FromUserName, c.from);
    EXPECT_EQ(h.MsgType, c.type);
  }
  // A NUL byte is where the document stops being well-formed.
  const char nul[] = "<xml><ToUserName>a</ToUserName>\0<MsgType>t</MsgType></xml>";
  // The explicit length keeps the bytes after the NUL; minus one drops only the literal's own
  // terminator. Built from the bare pointer, the string would end at the NUL and this would be
  // just another truncated document.
  const std::string withNul(nul, sizeof nul - 1);
  EXPECT_EQ(readCommonHeader(withNul).ToUserName, "a");
  EXPECT_EQ(readCommonHeader(withNul).MsgType, "");
}

TEST(ReadEventMsg, KeepsNestedFieldsThatEndedBeforeAFault) {
  EventMsg e = readEventMsg(
      "<xml><Event>pic_weixin</Event><ScanCodeInfo><ScanType>qr</ScanType></ScanCodeInfo>"
      "<SendPicsInfo><Count>2</Count><PicList><item><PicMd5Sum>a</PicMd5Sum></item>"
      "<item><PicMd5Sum>b</PicMd5Sum>");
  EXPECT_EQ(e.Event, "pic_weixin");
  EXPECT_EQ(e.ScanCodeInfo.ScanType, "qr");
  // Count is kept although its parent SendPicsInfo never ended: a single field needs only its own
  // end tag, whereas a list entry needs the end of its <item>.
  EXPECT_EQ(e.SendPicsInfo.Count, 2);
  // The second item never ended: it is not an entry.
  EXPECT_THAT(e.SendPicsInfo.PicList.Item, ElementsAre(Field(&PicItem::PicMd5Sum, "a")));

  // A bad number inside a nested record stops the whole read, not just that record, so the later
  // top-level Event is not reached.
  EventMsg bad =
      readEventMsg("<xml><SendPicsInfo><Count>x</Count></SendPicsInfo><Event>late</Event></xml>");
  EXPECT_EQ(bad.Event, "");
}

// References to declared entities stay in the text as written, and the DOCTYPE does not stop the
// read: the MsgId after the reference is still found.
TEST(ReadTextMsg, NeverExpandsEntities) {
  const std::string external =
      "<!DOCTYPE xml [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<xml><Content>&x;</Content><MsgId>1</MsgId></xml>";
  TextMsg m = readTextMsg(external);
  EXPECT_EQ(m.Content, "&x;");
  EXPECT_EQ(m.MsgId, 1);

  // Ten entities, each naming the previous one ten times: a is 10 characters, b is 100, and j
  // would be 10^10. Keeping "&j;" as text makes the cost independent of that size.
  std::string laughs = "<!DOCTYPE xml [<!ENTITY a \"aaaaaaaaaa\">";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    laughs += std::string("<!ENTITY ") + c + " \"";
    for (int i = 0; i < 10; ++i) laughs += "&" + prev + ";";
    laughs += "\">";
  }
  laughs += "]><xml><Content>&j;</Content></xml>";
  EXPECT_EQ(readTextMsg(laughs).Content, "&j;");
}

// Code that recursed once per level, whether to parse, search or free the tree, could run out of
// stack at this depth.
TEST(ReadTextMsg, SurvivesDeepNesting) {
  const int depth = 100000;
  std::string open;
  std::string close;
  for (int i = 0; i < depth; ++i) open += "<a>";
  for (int i = 0; i < depth; ++i) close += "</a>";
  EXPECT_EQ(readTextMsg("<xml><Content>c</Content>" + open + close + "</xml>").Content, "c");
  // The same depth with every inner element left open, so the document ends as truncated.
  EXPECT_EQ(readTextMsg("<xml><Content>c</Content>" + open).Content, "c");
  // Here Content sits at the innermost level. Only children of the root are fields, so it is not
  // found.
  EXPECT_EQ(readTextMsg("<xml>" + open + "<Content>c</Content>" + close + "</xml>").Content, "");
}

class DecryptToXMLTest : public ::testing::Test {
 protected:
  // getAesEncryptKey() takes no argument, so the key text is put into the process-wide config
  // before the call. No teardown restores it; the value stays set after the test.
  void SetUp() override {
    config::APIConfig.EncodingAESKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
    account_.appId = "wxb11529c136998cb6";
    account_.aesKey = config::getAesEncryptKey();
  }
  Account account_;
};

// A fixed envelope from outside pins the format itself. A round trip through encode() alone would
// also pass if both directions shared the same mistake.
TEST_F(DecryptToXMLTest, DecryptsThePostedEnvelope) {
  // An envelope published by another implementation of the same format.
  const std::string body =
      "<xml><ToUserName><![CDATA[asdasdasd]]></ToUserName><Encrypt><![CDATA["
      "rTNFcsut4LfGuAFKEUVVpwcaCOTJzOd9twZdIW910jb3k+iicx2uvhttIZ3Qg9Qgty3BEF2xbOrz6boTfb30dMomcg"
      "rkTqdFPwnhqbk+kIQ7rZiwny9D7NUrTgA5kpX3KsZvrXzUZyP2x9YOlxbgm572lmxKvM7HAQQhIQ/p6HBmoY30bGX"
      "FK0BtIu1pW9TjhOYrLQoU18nWYjWqDA1ynkmOytpv7QRI1P1+0NoxL0q2zO1DgeSvnE8CZGo/o5Ap/WHK5W2RAsin"
      "pzN4/LjPnmB6U01I5XCoJoC0GK/yMZycd2Oh8Nq6+wBkC1U85oy0ktOY4nLvsQMLrourmMGdZHuTbqpeJ8Ao/5PRY"
      "J+WBvRUwPfGKBL2+2IKZF49vAJqkcGWSHGE76ZN2erXeuNazf/o9o3lIE3q739o4c8t9QGPe31GT2Go/rOz1BsrASw"
      "vauNulCh+++yz+CQzBIuikA==]]></Encrypt></xml>";
  std::string xml = decryptToXML(body, account_);
  CommonHeader h = readCommonHeader(xml);
  EXPECT_EQ(h.ToUserName, "asdasdasd");
  EXPECT_EQ(h.FromUserName, "asdasdasdsadasd");
  EXPECT_EQ(h.CreateTime, 1234567898);
  EXPECT_EQ(h.MsgType, "text");
  TextMsg t = readTextMsg(xml);
  EXPECT_EQ(t.Content, "hello");
  EXPECT_EQ(t.MsgId, 12345);
}

TEST_F(DecryptToXMLTest, YieldsTheEmptyTextForUnusableBodies) {
  // encode() mixes in fresh random bytes, so the cipher text differs on each run; only the
  // decrypted text can be compared with a constant.
  std::string good = encode(kText, account_);
  // The envelope needs neither CDATA nor a ToUserName to be opened.
  EXPECT_EQ(decryptToXML("<xml><Encrypt>" + good + "</Encrypt></xml>", account_), kText);
  // The fifth body holds the complete cipher text but never closes Encrypt, so the field counts as
  // absent. In the last, AAAA is valid base64 for just three bytes, less than one 16-byte AES
  // block.
  for (const std::string& body :
       {std::string("not xml"), std::string(""),
        std::string("<xml><ToUserName>a</ToUserName></xml>"),
        std::string("<xml><Encrypt></Encrypt></xml>"), std::string("<xml><Encrypt>") + good,
        std::string("<xml><Encrypt>AAAA</Encrypt></xml>")}) {
    EXPECT_EQ(decryptToXML(body, account_), "") << body;
  }
}

TEST_F(DecryptToXMLTest, SurvivesEveryByteChangeOfAPostedBody) {
  const std::string body = "<xml><ToUserName><![CDATA[gh]]></ToUserName><Encrypt><![CDATA[" +
                           encode(kText, account_) + "]]></Encrypt></xml>";
  const std::string plain = kText;
  // Walks over the tags, the CDATA marks and the cipher text alike, so faults reach the XML
  // reading, the base64 step and the decryption in turn.
  for (std::size_t i = 0; i < body.size(); ++i) {
    // 'A' is a valid base64 character and so changes the cipher bytes themselves; NUL and 0xff lie
    // outside that alphabet, and '<' and '>' can also disturb the markup.
    for (char c : {'\0', '<', '>', 'A', '\xff'}) {
      // Writing the same byte again would leave the body unchanged.
      if (body[i] == c) continue;
      std::string broken = body;
      broken[i] = c;
      std::string out = decryptToXML(broken, account_);
      // Without an integrity check a changed cipher byte can only yield another text of the
      // same length; never a crash, never a text of another length.
      if (!out.empty()) {
        // Only the size is compared. In CBC a changed cipher byte scrambles its own 16-byte block
        // and alters one byte of the next, so the text may differ; a different message length
        // would move the point where the app id is expected, and that comparison would fail.
        EXPECT_EQ(out.size(), plain.size()) << i;
      }
    }
  }
}

}  // namespace
}  // namespace message
