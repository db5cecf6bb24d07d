/*
 * Tests the reply builders byte for byte and the signatures against published values and a digest
 * computed here. The fixture fixes the clock, which makes the plain XML fully predictable. Signed
 * envelopes contain a random prefix and nonce, so splitSigned first takes them apart; the tests
 * then decrypt the cipher text with decode and recompute the signature with sha1Hex. Some texts
 * also go through the readers of incoming messages, which shows that CDATA splitting loses
 * nothing.
 */
#include "message/out_msg.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/timefmt.hpp"
#include "config/config.hpp"
#include "message/in_msg.hpp"
#include "message/message_encrypt.hpp"

namespace message {
namespace {

// Used for CreateTime as well as TimeStamp, and written out as 1700000000 in the expected texts.
constexpr std::int32_t kNow = 1700000000;

class ReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::APIConfig.EncodingAESKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
    // Filled by position: application id, key, token, then the public account id. The last two are
    // both texts, and a swap would show up in FromUserName and in the signatures.
    account_ = {"wx00541c03ea00644f", config::getAesEncryptKey(), "pamtest", "gh_account"};
    base::setClockForTest(base::SystemTime(std::chrono::seconds(kNow)));
  }
  // The clock is process-wide, so the fixed time must not stay behind for tests that run later.
  void TearDown() override { base::setClockForTest(std::nullopt); }
  Account account_;
};

// SHA-1 hex straight from OpenSSL: the test's own digest.
std::string sha1Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha1(), nullptr);
  std::string hex;
  // The width of two keeps leading zeros: a byte of 10 gives "0a", so the 20 bytes always make 40
  // digits.
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

TEST_F(ReplyTest, BuildsTheMediaRepliesByteForByte) {
  EXPECT_EQ(buildPicMsg("oUser", "media1", account_),
            "<xml>\n<ToUserName><![CDATA[oUser]]></ToUserName>\n"
            "<FromUserName><![CDATA[gh_account]]></FromUserName>\n"
            "<CreateTime>1700000000</CreateTime>\n<MsgType><![CDATA[image]]></MsgType>\n"
            "<Image>\n<MediaId><![CDATA[media1]]></MediaId>\n</Image>\n</xml>");
  // An empty media id is no error here and leaves an empty CDATA section.
  EXPECT_EQ(buildVoiceMsg("oUser", "", account_),
            "<xml>\n<ToUserName><![CDATA[oUser]]></ToUserName>\n"
            "<FromUserName><![CDATA[gh_account]]></FromUserName>\n"
            "<CreateTime>1700000000</CreateTime>\n<MsgType><![CDATA[voice]]></MsgType>\n"
            "<Voice>\n<MediaId><![CDATA[]]></MediaId>\n</Voice>\n</xml>");
  // The space after the closing Video tag is part of the template, and the comparison is exact.
  EXPECT_EQ(buildVideoMsg("oUser", "m", "a title", "a description", account_),
            "<xml>\n<ToUserName><![CDATA[oUser]]></ToUserName>\n"
            "<FromUserName><![CDATA[gh_account]]></FromUserName>\n"
            "<CreateTime>1700000000</CreateTime>\n<MsgType><![CDATA[video]]></MsgType>\n"
            "<Video>\n<MediaId><![CDATA[m]]></MediaId>\n<Title><![CDATA[a title]]></Title>\n"
            "<Description><![CDATA[a description]]></Description>\n</Video> \n</xml>");
}

TEST_F(ReplyTest, SplitsTheCdataEndMarkerSoTextsReadBack) {
  // The first section ends after "a]]" and the second starts with ">b", so neither holds a whole
  // end marker. 64 characters reach just past the ToUserName element.
  EXPECT_EQ(buildPicMsg("a]]>b", "]]>", account_).substr(0, 64),
            "<xml>\n<ToUserName><![CDATA[a]]]]><![CDATA[>b]]></ToUserName>\n<Fr");
  // Two adjacent markers test that the search resumes correctly. The trailing "]]" stands directly
  // before the section's own end marker and must still be read as text; the description puts an
  // extra bracket before a marker.
  const std::string title = "x]]>]]>y]]";
  std::string video = buildVideoMsg("u", "m", title, "]]]>", account_);
  // Title and Description sit inside <Video>: read them from a document rooted there.
  auto start = video.find("<Video>");
  // The closing tag has 8 characters, so the cut includes it.
  auto end = video.find("</Video>") + 8;
  LinkMsg inner = readLinkMsg(video.substr(start, end - start));
  EXPECT_EQ(inner.Title, title);
  EXPECT_EQ(inner.Description, "]]]>");
}

struct SignedParts {
  std::string encrypt, signature, timestamp, nonce;
};

// The text between `open` and `close`, which must follow `from`; advances `from`.
std::string between(const std::string& xml, std::size_t& from, const std::string& open,
                    const std::string& close) {
  // Comparing at `from`, not searching, makes any unexpected byte between two elements a failure.
  EXPECT_EQ(xml.compare(from, open.size(), open), 0) << xml;
  std::size_t start = from + open.size();
  std::size_t end = xml.find(close, start);
  // On a missing end `from` stays where it was, and the empty result makes the caller's later
  // checks fail too.
  if (end == std::string::npos) {
    ADD_FAILURE() << xml;
    return {};
  }
  // Stops before the closing tag, so the next call must name that tag at the start of its `open`.
  from = end;
  return xml.substr(start, end - start);
}

bool only(const std::string& s, const char* alphabet) {
  // An empty text is refused, since it would otherwise pass for any alphabet.
  return !s.empty() && s.find_first_not_of(alphabet) == std::string::npos;
}

SignedParts splitSigned(const std::string& xml) {
  SignedParts p;
  std::size_t at = 0;
  p.encrypt = between(xml, at, "<xml><Encrypt>", "</Encrypt>");
  p.signature = between(xml, at, "</Encrypt><MsgSignature>", "</MsgSignature>");
  p.timestamp = between(xml, at, "</MsgSignature><TimeStamp>", "</TimeStamp>");
  p.nonce = between(xml, at, "</TimeStamp><Nonce>", "</Nonce>");
  // Together with the four calls above this accounts for every byte of the envelope, with nothing
  // before, between or after the elements.
  EXPECT_EQ(xml.substr(at), "</Nonce></xml>");
  EXPECT_TRUE(only(p.encrypt, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="));
  EXPECT_TRUE(only(p.signature, "0123456789abcdef") && p.signature.size() == 40) << p.signature;
  // The largest nonce, 2147483647, has 10 digits, and a minus sign would fail the alphabet check.
  EXPECT_TRUE(only(p.nonce, "0123456789") && p.nonce.size() <= 10) << p.nonce;
  return p;
}

TEST_F(ReplyTest, TextReplyIsEncryptedAndSigned) {
  // The text mixes markup characters, which CDATA carries unchanged, with an end marker, which has
  // to be split.
  TextReply r = buildTextMsg("oUser", "hello <there> & ]]> back", account_);
  EXPECT_EQ(r.error, "");
  SignedParts p = splitSigned(r.xml);
  // Decrypting shows the exact document that went into the cipher, including this template's
  // leading spaces, which the media templates do not have.
  EXPECT_EQ(decode(p.encrypt, account_),
            "<xml>\n <ToUserName><![CDATA[oUser]]></ToUserName>\n"
            " <FromUserName><![CDATA[gh_account]]></FromUserName>\n"
            " <CreateTime>1700000000</CreateTime>\n <MsgType><![CDATA[text]]></MsgType>\n"
            " <Content><![CDATA[hello <there> & ]]]]><![CDATA[> back]]></Content>\n </xml>");
  // Reads the reply as if it were an incoming message: the two sections must join to the text that
  // was passed in.
  EXPECT_EQ(readTextMsg(decode(p.encrypt, account_)).Content, "hello <there> & ]]> back");
  EXPECT_EQ(p.timestamp, "1700000000");
  EXPECT_LT(std::stoll(p.nonce), 1LL << 31);

  // Repeats the signing rule independently: sort the token and the three values found in the
  // envelope, join them and hash. This fails if the envelope carries other values than those
  // signed.
  std::vector<std::string> parts{"pamtest", p.timestamp, p.nonce, p.encrypt};
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(p.signature, sha1Hex(parts[0] + parts[1] + parts[2] + parts[3]));
}

TEST_F(ReplyTest, BuildsMusicNewsAndTransferInThePlatformsLayout) {
  const std::string head =
      "<xml>\n<ToUserName><![CDATA[oUser]]></ToUserName>\n"
      "<FromUserName><![CDATA[gh_account]]></FromUserName>\n"
      "<CreateTime>1700000000</CreateTime>\n";
  EXPECT_EQ(buildMusicMsg("oUser", "Song", "Desc", "http://m/a.mp3", "http://m/hq.mp3", "thumb",
                          account_),
            head +
                "<MsgType><![CDATA[music]]></MsgType>\n<Music>\n<Title><![CDATA[Song]]></Title>\n"
                "<Description><![CDATA[Desc]]></Description>\n"
                "<MusicUrl><![CDATA[http://m/a.mp3]]></MusicUrl>\n"
                "<HQMusicUrl><![CDATA[http://m/hq.mp3]]></HQMusicUrl>\n"
                "<ThumbMediaId><![CDATA[thumb]]></ThumbMediaId>\n</Music>\n</xml>");
  // The second article has empty fields and a marker in its title, so both cases are tested inside
  // a repeated item.
  const NewsArticle articles[2] = {{"T1", "D1", "http://p/1.jpg", "http://u/1"},
                                   {"T]]>2", "", "", "http://u/2"}};
  EXPECT_EQ(buildNewsMsg("oUser", articles, account_),
            head +
                "<MsgType><![CDATA[news]]></MsgType>\n<ArticleCount>2</ArticleCount>\n"
                "<Articles>\n<item>\n<Title><![CDATA[T1]]></Title>\n"
                "<Description><![CDATA[D1]]></Description>\n"
                "<PicUrl><![CDATA[http://p/1.jpg]]></PicUrl>\n<Url><![CDATA[http://u/1]]></Url>\n"
                "</item>\n<item>\n<Title><![CDATA[T]]]]><![CDATA[>2]]></Title>\n"
                "<Description><![CDATA[]]></Description>\n<PicUrl><![CDATA[]]></PicUrl>\n"
                "<Url><![CDATA[http://u/2]]></Url>\n</item>\n</Articles>\n</xml>");
  // An empty agent must leave out the whole TransInfo element.
  EXPECT_EQ(buildTransferMsg("oUser", "", account_),
            head + "<MsgType><![CDATA[transfer_customer_service]]></MsgType>\n</xml>");
  EXPECT_EQ(buildTransferMsg("oUser", "kf2001@alumni", account_),
            head +
                "<MsgType><![CDATA[transfer_customer_service]]></MsgType>\n<TransInfo>\n"
                "<KfAccount><![CDATA[kf2001@alumni]]></KfAccount>\n</TransInfo>\n</xml>");
}

TEST_F(ReplyTest, SealedReplyDecryptsToTheDocumentAndIsSigned) {
  const std::string doc = buildTransferMsg("oUser", "kf1@a", account_);
  SignedParts p = splitSigned(sealReply(doc, account_));
  // A sealed document comes back byte for byte, so sealing neither adds to it nor encodes it
  // again.
  EXPECT_EQ(decode(p.encrypt, account_), doc);
  std::vector<std::string> parts{"pamtest", p.timestamp, p.nonce, p.encrypt};
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(p.signature, sha1Hex(parts[0] + parts[1] + parts[2] + parts[3]));
}

TEST_F(ReplyTest, RefusesAnEmptyTextOrDestination) {
  // Covers each argument empty by itself and both together; all three give the same error and no
  // XML.
  for (auto [to, txt] : {std::pair{"", "text"}, std::pair{"oUser", ""}, std::pair{"", ""}}) {
    TextReply r = buildTextMsg(to, txt, account_);
    EXPECT_EQ(r.xml, "");
    EXPECT_EQ(r.error, "Empty text body or Empty destination");
  }
}

TEST_F(ReplyTest, SignMsgReturnsTheValuesItPlaced) {
  // "CIPHER" is no real cipher text; signMsg takes the content as it is, which keeps the expected
  // envelope readable.
  SignedMsg m = signMsg("CIPHER", account_.token);
  EXPECT_EQ(m.timestamp, kNow);
  EXPECT_GE(m.nonce, 0);
  // The nonce is random, so the expected signature is built from the one returned.
  EXPECT_EQ(m.signature,
            getSignature("pamtest", std::to_string(kNow), std::to_string(m.nonce), "CIPHER"));
  EXPECT_EQ(m.xml, "<xml><Encrypt>CIPHER</Encrypt><MsgSignature>" + m.signature +
                       "</MsgSignature><TimeStamp>1700000000</TimeStamp><Nonce>" +
                       std::to_string(m.nonce) + "</Nonce></xml>");
  std::vector<std::int32_t> nonces;
  nonces.reserve(20);
  for (int i = 0; i < 20; ++i) nonces.push_back(signMsg("c", account_.token).nonce);
  // Asks only that the 20 nonces are not all equal, because a random source may repeat a value now
  // and then.
  EXPECT_NE(std::count(nonces.begin(), nonces.end(), nonces[0]), 20);
}

TEST(Signature, MatchesThePublishedVectors) {
  EXPECT_EQ(
      getSignature(
          "pamtest", "1458300676", "260774613",
          "rTNFcsut4LfGuAFKEUVVpwcaCOTJzOd9twZdIW910jb3k+iicx2uvhttIZ3Qg9Qgty3BEF2xbOrz6boTfb30dMo"
          "mcgrkTqdFPwnhqbk+kIQ7rZiwny9D7NUrTgA5kpX3KsZvrXzUZyP2x9YOlxbgm572lmxKvM7HAQQhIQ/p6HBmoY"
          "30bGXFK0BtIu1pW9TjhOYrLQoU18nWYjWqDA1ynkmOytpv7QRI1P1+0NoxL0q2zO1DgeSvnE8CZGo/o5Ap/WHK5"
          "W2RAsinpzN4/LjPnmB6U01I5XCoJoC0GK/yMZycd2Oh8Nq6+wBkC1U85oy0ktOY4nLvsQMLrourmMGdZHuTbqpeJ"
          "8Ao/5PRYJ+WBvRUwPfGKBL2+2IKZF49vAJqkcGWSHGE76ZN2erXeuNazf/o9o3lIE3q739o4c8t9QGPe31GT2Go/"
          "rOz1BsrASwvauNulCh+++yz+CQzBIuikA=="),
      "4f3ad57b6989f09f4eb392acce4f9e93942ed890");
  // Token and nonce are equal here; they sort next to each other and both enter the digest.
  EXPECT_EQ(urlSignature("test", "1410685589", "test"), "f21891de399b4e33a1a93c9a7b8a8fffb5a443ff");
  EXPECT_EQ(urlSignature("AAAAA", "1714036504", "1514711492"),
            "f464b24fc39322e44b38aa78f5edd27bd1441696");
}

TEST(Signature, SortsByPlainByteOrder) {
  // A text sorts before a longer one it begins; digits before capitals before small letters;
  // bytes above 0x7f after all of them.
  EXPECT_EQ(getSignature("abc", "ab", "abcd", "b"), sha1Hex("ababcabcdb"));
  // The last text starts with byte 0xc3. Compared as signed char it would be negative and come
  // first; as unsigned it comes after "a".
  EXPECT_EQ(getSignature("a", "Z", "9", "\xc3\xa9"), sha1Hex("9Za\xc3\xa9"));
  // "12" sorts before "123" although it is passed last, which shows that the texts are compared as
  // bytes and that argument order does not matter.
  EXPECT_EQ(urlSignature("tok", "123", "12"), sha1Hex("12123tok"));
}

TEST(Signature, ComparesExactly) {
  const std::string s = "4f3ad57b6989f09f4eb392acce4f9e93942ed890";
  EXPECT_TRUE(signaturesEqual(s, s));
  // Only the last digit differs, so a comparison that stopped early would miss it. The cases after
  // it cover letter case, a text one digit short and an empty one.
  EXPECT_FALSE(signaturesEqual(s, "4f3ad57b6989f09f4eb392acce4f9e93942ed891"));
  EXPECT_FALSE(signaturesEqual(s, "4F3AD57B6989F09F4EB392ACCE4F9E93942ED890"));
  EXPECT_FALSE(signaturesEqual(s, s.substr(0, 39)));
  EXPECT_FALSE(signaturesEqual(s, ""));
}

}  // namespace
}  // namespace message
